// The query object's write operations: inserts (and the batches and
// find-or-create that use them), updates and deletes.
#include <algorithm>
#include <optional>

#include "platform/orm/dao.hpp"
#include "platform/orm/record_rows.hpp"
#include "platform/orm/render.hpp"

namespace platform::orm {

namespace {

constexpr std::string_view kWhereRequired = "WHERE conditions required";

// The columns an insert writes: every writable one; those the table fills
// from its own default go last, and only where a record holds a value.
std::vector<const ColumnDescription*> InsertColumns(
    const QueryState& q, const Schema& schema,
    const std::vector<void*>& records) {
  std::vector<const ColumnDescription*> columns;
  std::vector<const ColumnDescription*> defaulted;
  for (const ColumnDescription& c : schema.columns()) {
    if (!q.Writable(c.name)) continue;
    if (!c.Has(kDatabaseDefault)) {
      columns.push_back(&c);
      continue;
    }
    bool any = std::any_of(records.begin(), records.end(),
                           [&c](void* r) { return !IsZero(c.get(r)); });
    if (any) defaulted.push_back(&c);
  }
  columns.insert(columns.end(), defaulted.begin(), defaulted.end());
  return columns;
}

// What the insert reads back: where the server can answer RETURNING, every
// column the table fills itself, then the ones Returning asked for.
std::pair<std::vector<std::string>, Error> ReturningColumns(
    const QueryState& q, const Schema& schema, bool use_returning) {
  std::vector<std::string> returning;
  if (use_returning) {
    for (const ColumnDescription& c : schema.columns()) {
      if (c.Has(kDatabaseDefault)) returning.push_back(c.name);
    }
  }
  for (const std::string& name : q.returning) {
    if (!use_returning) {
      return {{}, Error("RETURNING needs MariaDB 10.5 or later")};
    }
    if (schema.Find(name) != nullptr &&
        std::find(returning.begin(), returning.end(), name) ==
            returning.end()) {
      returning.push_back(name);
    }
  }
  return {returning, {}};
}

// One row of values per record. A zero where the table has a default of
// its own is left to the table (DEFAULT: another record of the list set
// this column); a zero with a default the service knows, or an automatic
// time, is replaced by it, and the value goes back into the record so
// that it holds what was stored.
std::pair<render::InsertRows, Error> InsertValues(
    const std::vector<const ColumnDescription*>& columns,
    const std::vector<void*>& records, DateTime now) {
  render::InsertRows rows;
  for (void* record : records) {
    std::vector<std::optional<Value>>& row = rows.emplace_back();
    for (const ColumnDescription* c : columns) {
      Value v = c->get(record);
      if (IsZero(v) && c->Has(kDatabaseDefault)) {
        row.emplace_back();
        continue;
      }
      if (IsZero(v)) {
        std::optional<Value> fill = c->known_default;
        if (!fill && (c->Has(kAutoCreateTime) || c->Has(kAutoUpdateTime))) {
          fill = now;
        }
        if (fill) {
          v = *fill;
          if (Error err = c->set(record, v)) return {{}, err};
        }
      }
      row.push_back(std::move(v));
    }
  }
  return {rows, {}};
}

// Without RETURNING the new ids come from the last-insert id: a multi-row
// insert assigns consecutive ids from the first one to the records that
// had none.
Error AssignIds(const Schema& schema, const std::vector<void*>& records,
                const ExecResult& result) {
  const ColumnDescription* key = schema.primary_key();
  if (key == nullptr || result.affected_rows <= 0 || result.insert_id == 0) {
    return {};
  }
  std::uint64_t id = result.insert_id;
  for (void* record : records) {
    if (!IsZero(key->get(record))) continue;
    if (Error err = key->set(record, Value(id))) return err;
    ++id;
  }
  return {};
}

// Stores the values of the assignments into the record's columns.
Error AssignInto(const Schema& schema, void* record,
                 const std::vector<Assignment>& values) {
  for (const Assignment& a : values) {
    if (const ColumnDescription* c = schema.Find(a.column)) {
      if (Error err = c->set(record, a.value)) return err;
    }
  }
  return {};
}

// Stores the values of the query's AND-joined equality conditions into
// the record: what a record made for the query must hold.
Error AssignEqualities(const Schema& schema, void* record,
                       const std::vector<WhereItem>& where) {
  for (const WhereItem& item : where) {
    const Condition& c = item.condition;
    if (item.kind != WhereItem::kAnd || !c.eq_value) continue;
    if (const ColumnDescription* column = schema.Find(c.eq_column)) {
      if (Error err = column->set(record, *c.eq_value)) return err;
    }
  }
  return {};
}

}  // namespace

// ---- Inserts ----

Error Dao::Create(const RecordList& list, const Loc& caller) const {
  const std::vector<void*>& records = list.records;
  if (records.empty()) return {};
  if (state_.error) return state_.error;
  const Schema& schema = *list.schema;

  std::vector<const ColumnDescription*> columns =
      InsertColumns(state_, schema, records);
  auto [returning, returning_err] =
      ReturningColumns(state_, schema, db_.UseReturning());
  if (returning_err) return returning_err;
  const DateTime now = db_.Now();
  auto [rows, values_err] = InsertValues(columns, records, now);
  if (values_err) return values_err;

  // RETURNING rows come back in the order of the inserted rows.
  size_t next = 0;
  RowSink sink = [&](const std::vector<std::string>& cols,
                     std::vector<Value>& values) -> Error {
    if (next >= records.size()) return {};
    return Fill(schema, records[next++], cols, values);
  };
  RunOutcome out = Exec(Request::Write(render::Insert(state_, schema, columns,
                                                      rows, returning, now),
                                       returning.empty() ? nullptr : &sink),
                        caller);
  if (out.err) return out.err;
  if (!returning.empty()) return {};
  return AssignIds(schema, records, out.result);
}

Error Dao::CreateInBatches(const RecordList& list, int batch_size,
                           const Loc& caller) const {
  const std::vector<void*>& records = list.records;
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
    if (Error err = runner.Create(RecordList(*list.schema, batch), caller)) {
      // The insert's own failure is the one to report.
      if (own_tx) (void)runner.db_.Rollback();
      return err;
    }
  }
  return own_tx ? runner.db_.Commit() : Error();
}

Error Dao::Save(const RecordList& records, const Loc& caller) const {
  Dao d = *this;
  if (!d.state_.on_conflict) {
    d.state_.on_conflict = clause::OnConflict{false, true, {}};
  }
  return d.Create(records, caller);
}

// ---- Find or make ----

Error Dao::FirstOrInit(RecordRef record, const Loc& caller) const {
  return FindOrMake(record, false, caller);
}

Error Dao::FirstOrCreate(RecordRef record, const Loc& caller) const {
  return FindOrMake(record, true, caller);
}

Error Dao::FindOrMake(RecordRef record, bool create, const Loc& caller) const {
  auto [found, read_err] = ReadFirst(record, kFirst, false, caller);
  if (read_err) return read_err;
  const Schema& schema = *record.schema;
  const std::vector<Assignment>& assigns = state_.assigns;
  if (found) {
    if (assigns.empty()) return {};
    if (Error err = AssignInto(schema, record.record, assigns)) return err;
    if (!create) return {};
    // The found row takes the Assign values too, by its key.
    Dao by_key = NewQuery(&schema);
    if (const ColumnDescription* key = schema.primary_key()) {
      by_key.state_.AndWhere(
          render::KeyIn(schema.table(), key->name, {key->get(record.record)}));
    }
    return by_key.UpdateAssignments(assigns, true, caller).Error;
  }
  if (Error err = AssignEqualities(schema, record.record, state_.where)) {
    return err;
  }
  if (Error err = AssignInto(schema, record.record, state_.attrs)) return err;
  if (Error err = AssignInto(schema, record.record, assigns)) return err;
  if (!create) return {};
  return NewQuery(&schema).Create(RecordList(schema, {record.record}), caller);
}

// ---- Updates and deletes ----

bool Dao::RefusesAllRows(const QueryState& q) const {
  return q.where.empty() && !db_.session().allow_global_update;
}

Dao::Request Dao::WhereRequired(Statement head) {
  // Never sent: an update or delete of every row is almost always a
  // mistake. The statement is printed as far as it was built.
  return Request::Refused(Error(std::string(kWhereRequired)), std::move(head));
}

ResultInfo Dao::UpdateAssignments(std::vector<Assignment> assignments,
                                  bool auto_time, const Loc& caller) const {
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
  RunOutcome out = Exec(RefusesAllRows(state_)
                            ? WhereRequired(render::UpdateHead(state_, set))
                            : Request::Write(render::Update(state_, set)),
                        caller);
  return {out.result.affected_rows, out.err};
}

ResultInfo Dao::UpdateFromRecord(const Schema& schema, const void* record,
                                 bool auto_time, const Loc& caller) const {
  std::vector<Assignment> set;
  Dao q = *this;
  for (const ColumnDescription& c : schema.columns()) {
    Value v = c.get(record);
    if (IsZero(v)) continue;
    if (c.Has(kPrimaryKey)) {
      q.state_.AndWhere(render::KeyIn(schema.table(), c.name, {std::move(v)}));
      continue;
    }
    set.push_back({c.name, std::move(v)});
  }
  return q.UpdateAssignments(std::move(set), auto_time, caller);
}

std::pair<ResultInfo, Error> Dao::Delete(const RecordList& list,
                                         const Loc& caller) const {
  if (state_.error) return {{0, state_.error}, state_.error};
  QueryState q = state_;
  if (const ColumnDescription* key = list.schema->primary_key()) {
    std::vector<Value> keys;
    for (void* r : list.records) {
      Value v = key->get(r);
      if (!IsZero(v)) keys.push_back(std::move(v));
    }
    if (!keys.empty()) {
      q.AndWhere(render::KeyIn(list.schema->table(), key->name, keys));
    }
  }
  RunOutcome out = Exec(RefusesAllRows(q) ? WhereRequired(render::DeleteHead(q))
                                          : Request::Write(render::Delete(q)),
                        caller);
  return {{out.result.affected_rows, out.err}, out.err};
}

}  // namespace platform::orm
