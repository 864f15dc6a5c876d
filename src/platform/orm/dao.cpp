// The query object and its builders; the record operations are in
// dao_read.cpp and dao_write.cpp, the statement text in render.cpp.
#include "platform/orm/dao.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/log/logger.hpp"
#include "platform/orm/render.hpp"

namespace platform::orm {

namespace {

Error NoRelations(std::string_view operation, const Relation& relation,
                  const std::string& table) {
  return Error(fmt::format(
      "{}: relation \"{}\" not found: the records of table {} declare no "
      "relations",
      operation, relation.name, table));
}

}  // namespace

void Panic(const std::string& message) {
  // Logs first because abort runs no destructors and does not return to the caller.
  log::Log(message);
  std::abort();
}

Condition ColumnList::In(const Dao& subquery) const {
  std::string refs;
  for (const auto& c : columns_) refs += (refs.empty() ? "" : ",") + c.Ref();
  Condition sub = subquery.AsSubquery();
  Condition c;
  // One column stays bare and several get parentheses: columns a and b give "(a,b) IN " followed
  // by the subquery text. The subquery's parameters move along with its text, and its error is
  // carried in the condition.
  c.sql = (columns_.size() == 1 ? refs : "(" + refs + ")") + " IN " + sub.sql;
  c.params = std::move(sub.params);
  c.error = sub.error;
  return c;
}

Condition ColumnList::NotIn(const Dao& subquery) const {
  Condition c = In(subquery);
  // The leftmost " IN " is the operator In wrote after the column names; an IN inside the subquery
  // comes later and stays as it is.
  c.sql.replace(c.sql.find(" IN "), 4, " NOT IN ");
  return c;
}

Dao Dao::Use(const DB& db, std::span<const Option> options) {
  Dao d;
  d.db_ = db.WithContext(db.context());
  for (const Option& option : options) {
    // The first option that fails ends the program, so the options after it are not applied.
    if (Error err = option(d.db_)) Panic(err.ToString());
  }
  return d;
}

void Dao::SetModel(const Schema& schema) {
  if (Error err = schema.Check()) {
    Panic(fmt::format("Cannot parse model: &{{table:{}}}\n{}", schema.table(),
                      err.ToString()));
  }
  // Only a pointer is kept, and copies of this object share it, so the schema must outlive them
  // all. The table name is copied.
  state_.schema = &schema;
  state_.table = schema.table();
}

// Only the handle carries over; the query state and the tally start empty. A null schema leaves
// the table name empty too.
Dao Dao::NewQuery(const Schema* schema) const {
  Dao d;
  d.db_ = db_;
  d.state_.schema = schema;
  if (schema != nullptr) d.state_.table = schema->table();
  return d;
}

Dao Dao::WithError(Error err) const {
  Dao d = *this;
  d.state_.KeepFirstError(err);
  return d;
}

bool operator==(const Dao& a, const Dao& b) {
  // The tallies compare as pointers: two objects match when they share one ResultInfo, not when
  // their counts happen to be equal.
  return a.db_ == b.db_ && a.state_ == b.state_ && a.tally_ == b.tally_;
}

// ---- Builders ----

Dao Dao::Debug() const {
  Dao d = *this;
  d.db_ = db_.WithLogLevel(LogLevel::kInfo);
  return d;
}

Dao Dao::WithContext(Context ctx) const {
  Dao d = *this;
  d.db_ = db_.WithContext(std::move(ctx));
  return d;
}

Dao Dao::Session(const SessionConfig& config) const {
  // With new_db the conditions and clauses go but the record kind stays. Both branches start from
  // the same handle, so the settings below apply alike.
  Dao d = config.new_db ? NewQuery(state_.schema) : *this;
  SessionSettings session = db_.session();
  // The flags can only be switched on here: false in the config means "leave as it is", so a
  // setting inherited from the handle survives.
  if (config.skip_default_transaction) session.skip_default_transaction = true;
  if (config.allow_global_update) session.allow_global_update = true;
  d.db_ = d.db_.WithSession(session);
  if (config.context) d.db_ = d.db_.WithContext(*config.context);
  if (config.log_level) d.db_ = d.db_.WithLogLevel(*config.log_level);
  return d;
}

Dao Dao::Clauses(const std::vector<Clause>& clauses) const {
  Dao d = *this;
  for (const Clause& c : clauses) {
    // Each kind has one slot in the state, so a later clause of the same kind replaces the earlier
    // one, also across calls.
    std::visit(
        [&q = d.state_](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, clause::Locking>) {
            q.locking = v;
          } else if constexpr (std::is_same_v<T, clause::OnConflict>) {
            q.on_conflict = v;
          } else if constexpr (std::is_same_v<T, clause::Insert>) {
            q.insert_modifier = v.modifier;
          }
          // clause::ReadWrite: without a router there is nothing to mark.
        },
        c);
  }
  return d;
}

Dao Dao::Returning(const std::vector<field::Column>& columns) const {
  Dao d = *this;
  for (const auto& c : columns) d.state_.returning.push_back(c.name());
  return d;
}

Dao Dao::Where(const std::vector<Condition>& conditions) const {
  if (conditions.empty()) return *this;
  Dao d = *this;
  for (const Condition& c : conditions) {
    // Each condition goes in on its own, while Or and Not first join theirs into a single item.
    d.state_.AndWhere(c);
    d.state_.KeepFirstError(c.error);
  }
  return d;
}

Dao Dao::Or(const std::vector<Condition>& conditions) const {
  return WithJoined(WhereItem::kOr, conditions);
}

Dao Dao::Not(const std::vector<Condition>& conditions) const {
  return WithJoined(WhereItem::kNot, conditions);
}

Dao Dao::WithJoined(WhereItem::Kind kind,
                    const std::vector<Condition>& conditions) const {
  if (conditions.empty()) return *this;
  Dao d = *this;
  // Joining first makes the kind apply to the group as a whole: Not with a and b negates "a AND
  // b", not each of them alone.
  Condition joined = JoinConditions(conditions);
  // Must come before the next line, which moves the joined condition away.
  d.state_.KeepFirstError(joined.error);
  d.state_.where.push_back({kind, std::move(joined)});
  return d;
}

Dao Dao::Select(const std::vector<field::Column>& columns) const {
  Dao d = *this;
  // A new selection replaces the earlier one, unlike Order, Group or Omit, which append. The two
  // lists are filled together, so equal positions mean the same column.
  d.state_.select.clear();
  d.state_.select_names.clear();
  for (const auto& c : columns) {
    d.state_.select.push_back(c.Ref());
    d.state_.select_names.push_back(c.name());
  }
  return d;
}

Dao Dao::Order(const std::vector<OrderBy>& order) const {
  Dao d = *this;
  d.state_.order.insert(d.state_.order.end(), order.begin(), order.end());
  return d;
}

Dao Dao::Distinct(const std::vector<field::Column>& columns) const {
  // Without columns the current selection stays; with columns it is replaced, as Select does.
  Dao d = columns.empty() ? *this : Select(columns);
  d.state_.distinct = true;
  return d;
}

Dao Dao::Omit(const std::vector<field::Column>& columns) const {
  Dao d = *this;
  for (const auto& c : columns) d.state_.omit.push_back(c.name());
  return d;
}

Dao Dao::Join(std::string_view kind, const std::string& table,
              const std::vector<Condition>& on) const {
  Dao d = *this;
  Condition joined = on.empty() ? Condition() : JoinConditions(on);
  d.state_.KeepFirstError(joined.error);
  d.state_.joins.push_back({std::string(kind), table, std::move(joined)});
  return d;
}

Dao Dao::Group(const std::vector<field::Column>& columns) const {
  Dao d = *this;
  for (const auto& c : columns) d.state_.group.push_back(c.Ref());
  return d;
}

Dao Dao::Having(const std::vector<Condition>& conditions) const {
  Dao d = *this;
  for (const Condition& c : conditions) {
    d.state_.having.push_back(c);
    d.state_.KeepFirstError(c.error);
  }
  return d;
}

Dao Dao::Limit(int limit) const {
  Dao d = *this;
  // Zero is kept as a real limit; only a negative number lifts one set before, so Limit(10) then
  // Limit(-1) leaves none.
  if (limit < 0) {
    d.state_.limit.reset();
  } else {
    d.state_.limit = limit;
  }
  return d;
}

Dao Dao::Offset(int offset) const {
  Dao d = *this;
  // Zero clears the offset as well, since skipping no rows is the same as having no offset.
  if (offset <= 0) {
    d.state_.offset.reset();
  } else {
    d.state_.offset = offset;
  }
  return d;
}

Dao Dao::Scopes(const std::vector<Scope>& scopes) const {
  Dao d = *this;
  // Scopes run in list order, each on the result of the one before, so a later scope sees and may
  // override what an earlier one built.
  for (const Scope& scope : scopes) d = scope(std::move(d));
  return d;
}

Dao Dao::Unscoped() const {
  // No record here is soft-deleted, so there is no scope to lift; the mark
  // is kept for records that may have one.
  Dao d = *this;
  d.state_.unscoped = true;
  return d;
}

Dao Dao::Attrs(const std::vector<Assignment>& attrs) const {
  Dao d = *this;
  d.state_.attrs.insert(d.state_.attrs.end(), attrs.begin(), attrs.end());
  return d;
}

Dao Dao::Assign(const std::vector<Assignment>& assigns) const {
  Dao d = *this;
  d.state_.assigns.insert(d.state_.assigns.end(), assigns.begin(),
                          assigns.end());
  return d;
}

Dao Dao::Joins(const Relation& relation) const {
  // The failure is stored in the returned object instead of being reported here, so a chain of
  // builders can go on after it.
  return WithError(NoRelations("Joins", relation, state_.table));
}

Dao Dao::Preload(const Relation& relation) const {
  return WithError(NoRelations("Preload", relation, state_.table));
}

Dao Dao::As(std::string alias) const {
  Dao d = *this;
  d.state_.alias = std::move(alias);
  return d;
}

Dao Dao::UpdateFrom(const Dao& subquery) const {
  Dao d = *this;
  Condition from = subquery.AsSubquery();
  // The alias belongs outside the subquery's parentheses, so it is added here: an alias t turns
  // "(SELECT ...)" into that text followed by AS and the quoted t.
  if (!subquery.state_.alias.empty()) {
    from.sql += " AS " + QuoteName(subquery.state_.alias);
  }
  d.state_.KeepFirstError(from.error);
  d.state_.update_from.push_back(std::move(from));
  return d;
}

Condition Dao::BeCond() const { return render::Conditions(state_); }

Condition Dao::AsSubquery() const { return render::Subquery(state_); }

void Dao::ReplaceDB(const DB& db) { db_ = db.WithContext(db.context()); }

ResultInfo Dao::WithResult(const std::function<void(Dao)>& fc) const {
  Dao d = *this;
  // Copies made by builders inside `fc` share this tally through the pointer, so their statements
  // count too. A nested WithResult sets up its own, and the outer one does not see those
  // statements.
  d.tally_ = std::make_shared<ResultInfo>();
  fc(d);
  // Returns a snapshot taken when `fc` ends; a query object kept beyond that no longer changes the
  // caller's result.
  return *d.tally_;
}

}  // namespace platform::orm
