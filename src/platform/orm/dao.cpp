#include "platform/orm/dao.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "platform/log/logger.hpp"
#include "platform/orm/render.hpp"

namespace platform::orm {

namespace {

constexpr std::string_view kWhereRequired = "WHERE conditions required";
// Stores the named columns of a row into a record of `schema`; columns the
// record does not describe are skipped.
Error Fill(const Schema& schema, void* record,
           const std::vector<std::string>& columns,
           std::vector<Value>& values) {
  for (size_t i = 0; i < columns.size(); ++i) {
    const ColumnDescription* c = schema.Find(columns[i]);
    if (c == nullptr) continue;
    if (Error err = c->set(record, values[i])) {
      return Error("scan column " + columns[i], err);
    }
  }
  return {};
}

Error NoRelations(std::string_view operation, const Relation& relation,
                  const std::string& table) {
  return Error(fmt::format(
      "{}: relation \"{}\" not found: the records of table {} declare no "
      "relations",
      operation, relation.name, table));
}

}  // namespace

void Panic(const std::string& message) {
  log::Log(message);
  std::abort();
}

Condition ColumnList::In(const Dao& subquery) const {
  std::string refs;
  for (const auto& c : columns_) refs += (refs.empty() ? "" : ",") + c.Ref();
  Condition sub = subquery.AsSubquery();
  Condition c;
  c.sql = (columns_.size() == 1 ? refs : "(" + refs + ")") + " IN " + sub.sql;
  c.params = std::move(sub.params);
  c.error = sub.error;
  return c;
}

Condition ColumnList::NotIn(const Dao& subquery) const {
  Condition c = In(subquery);
  c.sql.replace(c.sql.find(" IN "), 4, " NOT IN ");
  return c;
}

Dao Dao::Use(const DB& db, std::span<const Option> options) {
  Dao d;
  d.db_ = db.WithContext(db.context());
  for (const Option& option : options) {
    if (Error err = option(d.db_)) Panic(err.ToString());
  }
  return d;
}

void Dao::SetModel(const Schema& schema) {
  if (Error err = schema.Check()) {
    Panic(fmt::format("Cannot parse model: &{{table:{}}}\n{}", schema.table(),
                      err.ToString()));
  }
  state_.schema = &schema;
  state_.table = schema.table();
}

Dao Dao::WithError(Error err) const {
  Dao d = *this;
  if (!d.state_.error) d.state_.error = std::move(err);
  return d;
}

bool operator==(const Dao& a, const Dao& b) {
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
  Dao d;
  if (config.new_db) {
    d.db_ = db_;
    d.state_.schema = state_.schema;
    d.state_.table = state_.table;
  } else {
    d = *this;
  }
  SessionSettings session = db_.session();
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
    std::visit(
        [&d](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, clause::Locking>) {
            d.state_.locking = v;
          } else if constexpr (std::is_same_v<T, clause::OnConflict>) {
            d.state_.on_conflict = v;
          } else if constexpr (std::is_same_v<T, clause::Insert>) {
            d.state_.insert_modifier = v.modifier;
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
    d.state_.where.push_back({WhereItem::kAnd, c});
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
  Condition joined = JoinConditions(conditions);
  d.state_.KeepFirstError(joined.error);
  d.state_.where.push_back({kind, std::move(joined)});
  return d;
}

Dao Dao::Select(const std::vector<field::Column>& columns) const {
  Dao d = *this;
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
  if (limit < 0) {
    d.state_.limit.reset();
  } else {
    d.state_.limit = limit;
  }
  return d;
}

Dao Dao::Offset(int offset) const {
  Dao d = *this;
  if (offset <= 0) {
    d.state_.offset.reset();
  } else {
    d.state_.offset = offset;
  }
  return d;
}

Dao Dao::Scopes(const std::vector<Scope>& scopes) const {
  Dao d = *this;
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
  if (!subquery.state_.alias.empty())
    from.sql += " AS " + QuoteName(subquery.state_.alias);
  d.state_.KeepFirstError(from.error);
  d.state_.update_from.push_back(std::move(from));
  return d;
}

Condition Dao::BeCond() const { return render::Conditions(state_); }

Condition Dao::AsSubquery() const { return render::Subquery(state_); }

void Dao::ReplaceDB(const DB& db) { db_ = db.WithContext(db.context()); }

ResultInfo Dao::WithResult(const std::function<void(Dao)>& fc) const {
  Dao d = *this;
  d.tally_ = std::make_shared<ResultInfo>();
  fc(d);
  return *d.tally_;
}

// ---- Running ----

void Dao::Tally(std::int64_t rows, const Error& err) const {
  if (!tally_) return;
  tally_->RowsAffected = rows;
  if (!tally_->Error && err) tally_->Error = err;
}

RunOutcome Dao::Exec(
    const Statement& st, bool write, const RowSink* sink,
    const std::source_location& caller, bool report_rows,
    const std::function<Error(const RunOutcome&)>& check) const {
  RunOutcome out = db_.Run(st, write, sink);
  if (!out.err && check) out.err = check(out);
  std::int64_t rows =
      out.result.has_result ? out.result.rows_read : out.result.affected_rows;
  db_.Trace(caller, out.elapsed, st,
            report_rows ? std::optional<std::int64_t>(rows) : std::nullopt,
            out.err);
  Tally(rows, out.err);
  return out;
}

std::pair<std::int64_t, Error> Dao::Count(
    const std::source_location& caller) const {
  if (state_.error) return {0, state_.error};
  std::int64_t count = 0;
  RowSink sink = [&count](const std::vector<std::string>&,
                          std::vector<Value>& values) {
    return values.empty() ? Error() : FromValue(values[0], count);
  };
  RunOutcome out = Exec(render::Count(state_), false, &sink, caller);
  return {count, out.err};
}

Error Dao::CreateRecords(const Schema& schema,
                         const std::vector<void*>& records,
                         const std::source_location& caller) const {
  if (records.empty()) return {};
  if (state_.error) return state_.error;

  // Columns with a database default go last, and only where a record
  // holds a value for them.
  std::vector<const ColumnDescription*> columns;
  std::vector<const ColumnDescription*> defaulted;
  for (const ColumnDescription& c : schema.columns()) {
    if (!state_.Writable(c.name)) continue;
    if (!c.Has(kDatabaseDefault)) {
      columns.push_back(&c);
      continue;
    }
    bool any = std::any_of(records.begin(), records.end(),
                           [&c](void* r) { return !IsZero(c.get(r)); });
    if (any) defaulted.push_back(&c);
  }
  columns.insert(columns.end(), defaulted.begin(), defaulted.end());

  std::vector<std::string> returning;
  const bool use_returning = db_.UseReturning();
  if (use_returning) {
    for (const ColumnDescription& c : schema.columns()) {
      if (c.Has(kDatabaseDefault)) returning.push_back(c.name);
    }
  }
  for (const std::string& name : state_.returning) {
    if (!use_returning) {
      return Error("RETURNING needs MariaDB 10.5 or later");
    }
    if (schema.Find(name) != nullptr &&
        std::find(returning.begin(), returning.end(), name) ==
            returning.end()) {
      returning.push_back(name);
    }
  }

  const DateTime now = db_.Now();
  render::InsertRows rows;
  for (void* record : records) {
    std::vector<std::optional<Value>>& row = rows.emplace_back();
    for (const ColumnDescription* c : columns) {
      Value v = c->get(record);
      if (IsZero(v)) {
        if (c->Has(kDatabaseDefault)) {
          row.emplace_back();  // DEFAULT: another record of the list set it
          continue;
        }
        // The default goes back into the record, so that it holds what was
        // stored.
        std::optional<Value> fill = c->known_default;
        if (!fill && (c->Has(kAutoCreateTime) || c->Has(kAutoUpdateTime))) {
          fill = now;
        }
        if (fill) {
          v = *fill;
          if (Error err = c->set(record, v)) return err;
        }
      }
      row.push_back(std::move(v));
    }
  }
  Statement st = render::Insert(state_, schema, columns, rows, returning, now);

  // RETURNING rows come back in the order of the inserted rows.
  size_t next = 0;
  RowSink sink = [&](const std::vector<std::string>& cols,
                     std::vector<Value>& values) -> Error {
    if (next >= records.size()) return {};
    return Fill(schema, records[next++], cols, values);
  };
  RunOutcome out = Exec(st, true, returning.empty() ? nullptr : &sink, caller);
  if (out.err) return out.err;

  const ColumnDescription* key = schema.primary_key();
  if (returning.empty() && key != nullptr && out.result.affected_rows > 0 &&
      out.result.insert_id > 0) {
    // A multi-row insert assigns consecutive ids from the first one.
    std::uint64_t id = out.result.insert_id;
    for (void* record : records) {
      if (!IsZero(key->get(record))) continue;
      if (Error err = key->set(record, Value(id))) return err;
      ++id;
    }
  }
  return {};
}

Error Dao::CreateBatches(const Schema& schema,
                         const std::vector<void*>& records, int batch_size,
                         const std::source_location& caller) const {
  if (records.empty()) return {};
  size_t size =
      batch_size > 0 ? static_cast<size_t>(batch_size) : records.size();
  // Several batches are one write: they share a transaction, unless the
  // caller's transaction already holds them or the session skips it.
  const bool own_tx = size < records.size() && !db_.InTransaction() &&
                      !db_.session().skip_default_transaction;
  Dao runner = *this;
  if (own_tx) {
    auto [tx, err] = db_.Begin();
    if (err) return err;
    runner.db_ = tx;
  }
  for (size_t at = 0; at < records.size(); at += size) {
    std::vector<void*> batch(
        records.begin() + static_cast<std::ptrdiff_t>(at),
        records.begin() +
            static_cast<std::ptrdiff_t>(std::min(at + size, records.size())));
    if (Error err = runner.CreateRecords(schema, batch, caller)) {
      // The insert's own failure is the one to report.
      if (own_tx) (void)runner.db_.Rollback();
      return err;
    }
  }
  return own_tx ? runner.db_.Commit() : Error();
}

Error Dao::SaveRecords(const Schema& schema, const std::vector<void*>& records,
                       const std::source_location& caller) const {
  Dao d = *this;
  if (!d.state_.on_conflict)
    d.state_.on_conflict = clause::OnConflict{false, true, {}};
  return d.CreateRecords(schema, records, caller);
}

Error Dao::ReadOne(const Schema& schema, void* record, ReadKind kind,
                   const std::source_location& caller) const {
  if (state_.error) return state_.error;
  Dao q = *this;
  const ColumnDescription* key = schema.primary_key();
  if (kind != kTake && key != nullptr) {
    std::string ref = render::ColumnRef(state_.qualifier(), key->name);
    q.state_.order.push_back(OrderBy{kind == kLast ? ref + " DESC" : ref});
  }
  q.state_.limit = 1;
  Statement st = render::Select(q.state_, &schema);
  bool found = false;
  RowSink sink = [&](const std::vector<std::string>& columns,
                     std::vector<Value>& values) -> Error {
    if (found) return {};
    found = true;
    return Fill(schema, record, columns, values);
  };
  RunOutcome out = Exec(st, false, &sink, caller, true, [&](const RunOutcome&) {
    return found ? Error() : Error(std::string(kRecordNotFound));
  });
  return out.err;
}

Error Dao::FindOrMake(const Schema& schema, void* record, bool create,
                      const std::source_location& caller) const {
  if (state_.error) return state_.error;
  Dao q = *this;
  if (const ColumnDescription* key = schema.primary_key()) {
    q.state_.order.push_back(
        OrderBy{render::ColumnRef(state_.qualifier(), key->name)});
  }
  q.state_.limit = 1;
  bool found = false;
  RowSink sink = [&](const std::vector<std::string>& columns,
                     std::vector<Value>& values) -> Error {
    if (found) return {};
    found = true;
    return Fill(schema, record, columns, values);
  };
  RunOutcome out =
      Exec(render::Select(q.state_, &schema), false, &sink, caller);
  if (out.err) return out.err;

  auto assign = [&](const std::vector<Assignment>& values) -> Error {
    for (const Assignment& a : values) {
      if (const ColumnDescription* c = schema.Find(a.column)) {
        if (Error err = c->set(record, a.value)) return err;
      }
    }
    return {};
  };
  if (found) {
    if (state_.assigns.empty()) return {};
    if (Error err = assign(state_.assigns)) return err;
    if (!create) return {};
    // The found row takes the Assign values too, by its key.
    Dao by_key;
    by_key.db_ = db_;
    by_key.state_.schema = &schema;
    by_key.state_.table = schema.table();
    if (const ColumnDescription* key = schema.primary_key()) {
      by_key.state_.AndWhere(
          render::KeyIn(schema.table(), key->name, {key->get(record)}));
    }
    return by_key.UpdateAssignments(state_.assigns, true, caller).Error;
  }
  for (const WhereItem& item : state_.where) {
    const Condition& c = item.condition;
    if (item.kind != WhereItem::kAnd || !c.eq_value) continue;
    if (const ColumnDescription* column = schema.Find(c.eq_column)) {
      if (Error err = column->set(record, *c.eq_value)) return err;
    }
  }
  if (Error err = assign(state_.attrs)) return err;
  if (Error err = assign(state_.assigns)) return err;
  if (!create) return {};
  Dao plain;
  plain.db_ = db_;
  plain.state_.schema = &schema;
  plain.state_.table = schema.table();
  return plain.CreateRecords(schema, {record}, caller);
}

Error Dao::ReadMany(const Schema& schema, const Append& append,
                    const std::source_location& caller) const {
  if (state_.error) return state_.error;
  RowSink sink = [&](const std::vector<std::string>& columns,
                     std::vector<Value>& values) {
    return Fill(schema, append(), columns, values);
  };
  return Exec(render::Select(state_, &schema), false, &sink, caller).err;
}

Error Dao::ScanRecords(const Schema& schema, const Append& append,
                       bool all_rows,
                       const std::source_location& caller) const {
  if (state_.error) return state_.error;
  bool got = false;
  RowSink sink = [&](const std::vector<std::string>& columns,
                     std::vector<Value>& values) -> Error {
    if (got && !all_rows) return {};
    got = true;
    return Fill(schema, append(), columns, values);
  };
  return Exec(render::Select(state_, state_.schema), false, &sink, caller).err;
}

Error Dao::ReadBatches(const Schema& schema, const std::function<void()>& clear,
                       const Append& append,
                       const std::function<const void*()>& last,
                       const std::function<size_t()>& size, int batch_size,
                       const BatchCallback& fc,
                       const std::source_location& caller) const {
  if (state_.error) return state_.error;
  const ColumnDescription* key = schema.primary_key();
  Dao base = *this;
  std::string key_ref;
  if (key != nullptr) {
    key_ref = render::ColumnRef(state_.qualifier(), key->name);
    base.state_.order.push_back(OrderBy{key_ref});
  }
  Dao query = base;
  for (int batch = 1;; ++batch) {
    clear();
    if (Error err = query.Limit(batch_size).ReadMany(schema, append, caller)) {
      return err;
    }
    size_t got = size();
    if (got > 0) {
      Dao tx;
      tx.db_ = db_;
      tx.state_.schema = state_.schema;
      tx.state_.table = state_.table;
      if (Error err = fc(tx, batch)) return err;
    }
    if (batch_size <= 0 || got < static_cast<size_t>(batch_size)) return {};
    if (key == nullptr) return Error("primary key required");
    // The next batch starts after the last key read (keyset paging).
    query = base.Where({Condition{key_ref + " > ?", {key->get(last())}}});
  }
}

Error Dao::ReadValues(const std::function<Error(Value&)>& take, bool all_rows,
                      const std::source_location& caller) const {
  if (state_.error) return state_.error;
  bool got = false;
  RowSink sink = [&](const std::vector<std::string>&,
                     std::vector<Value>& values) -> Error {
    if ((got && !all_rows) || values.empty()) return {};
    got = true;
    return take(values[0]);
  };
  return Exec(render::Select(state_, state_.schema), false, &sink, caller).err;
}

std::pair<Row, Error> Dao::TakeRow(const std::source_location& caller) const {
  Row row;
  if (state_.error) return {row, state_.error};
  bool got = false;
  RowSink sink = [&](const std::vector<std::string>& columns,
                     std::vector<Value>& values) -> Error {
    if (got) return {};
    got = true;
    row.columns = columns;
    row.values = values;
    return {};
  };
  RunOutcome out =
      Exec(render::Select(state_, state_.schema), false, &sink, caller, false);
  if (out.err) return {row, out.err};
  if (!got) return {row, Error("sql: no rows in result set")};
  return {row, {}};
}

std::pair<Rows, Error> Dao::TakeRows(const std::source_location& caller) const {
  Rows rows;
  if (state_.error) return {rows, state_.error};
  RowSink sink = [&](const std::vector<std::string>& columns,
                     std::vector<Value>& values) -> Error {
    if (rows.columns.empty()) rows.columns = columns;
    rows.values.push_back(values);
    return {};
  };
  RunOutcome out =
      Exec(render::Select(state_, state_.schema), false, &sink, caller, false);
  return {rows, out.err};
}

ResultInfo Dao::UpdateAssignments(std::vector<Assignment> assignments,
                                  bool auto_time,
                                  const std::source_location& caller) const {
  if (state_.error) return {0, state_.error};
  std::vector<Assignment> set;
  for (Assignment& a : assignments) {
    if (state_.Writable(a.column)) set.push_back(std::move(a));
  }
  if (auto_time && state_.schema != nullptr) {
    for (const ColumnDescription& c : state_.schema->columns()) {
      if (!c.Has(kAutoUpdateTime)) continue;
      bool given = std::any_of(set.begin(), set.end(), [&c](const auto& a) {
        return a.column == c.name;
      });
      if (!given) set.push_back({c.name, db_.Now()});
    }
  }
  if (set.empty()) return {0, Error("no column to update")};

  if (state_.where.empty() && !db_.session().allow_global_update) {
    // Never sent: an update of every row is almost always a mistake.
    Error err{std::string(kWhereRequired)};
    db_.Trace(caller, std::chrono::nanoseconds(0),
              render::UpdateHead(state_, set), 0, err);
    Tally(0, err);
    return {0, err};
  }
  RunOutcome out = Exec(render::Update(state_, set), true, nullptr, caller);
  return {out.result.affected_rows, out.err};
}

ResultInfo Dao::UpdateFromRecord(const Schema& schema, const void* record,
                                 bool auto_time,
                                 const std::source_location& caller) const {
  std::vector<Assignment> set;
  Dao q = *this;
  for (const ColumnDescription& c : schema.columns()) {
    Value v = c.get(record);
    if (IsZero(v)) continue;
    if (c.Has(kPrimaryKey)) {
      q.state_.AndWhere(render::KeyIn(schema.table(), c.name, {v}));
      continue;
    }
    set.push_back({c.name, std::move(v)});
  }
  return q.UpdateAssignments(std::move(set), auto_time, caller);
}

std::pair<ResultInfo, Error> Dao::DeleteRecords(
    const Schema& schema, const std::vector<void*>& records,
    const std::source_location& caller) const {
  if (state_.error) return {{0, state_.error}, state_.error};
  Dao q = *this;
  if (const ColumnDescription* key = schema.primary_key()) {
    std::vector<Value> keys;
    for (void* r : records) {
      Value v = key->get(r);
      if (!IsZero(v)) keys.push_back(std::move(v));
    }
    if (!keys.empty()) {
      q.state_.AndWhere(render::KeyIn(schema.table(), key->name, keys));
    }
  }
  if (q.state_.where.empty() && !db_.session().allow_global_update) {
    Error err{std::string(kWhereRequired)};
    db_.Trace(caller, std::chrono::nanoseconds(0), render::DeleteHead(q.state_),
              0, err);
    Tally(0, err);
    return {{0, err}, err};
  }
  RunOutcome out = Exec(render::Delete(q.state_), true, nullptr, caller);
  return {{out.result.affected_rows, out.err}, out.err};
}

}  // namespace platform::orm
