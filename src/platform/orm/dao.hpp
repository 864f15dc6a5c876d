#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/orm/db.hpp"
#include "platform/orm/field.hpp"
#include "platform/orm/query_state.hpp"
#include "platform/orm/schema.hpp"
#include "platform/orm/value.hpp"

namespace platform::orm {

// The settings a Session call changes on a query object.
struct SessionConfig {
  bool new_db = false;  // start from a query without conditions or clauses
  bool skip_default_transaction = false;
  bool allow_global_update = false;
  std::optional<Context> context;
  std::optional<LogLevel> log_level;
};

// The rows a write affected and its failure.
struct ResultInfo {
  std::int64_t RowsAffected = 0;
  platform::Error Error;
};

// One row read by Row, or all rows read by Rows, with the column names.
struct Row {
  std::vector<std::string> columns;
  std::vector<Value> values;
};
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> values;
};

class Dao;
// An option of Use: applied to the handle a query object runs on.
using Option = std::function<Error(DB&)>;
// A scope of Scopes: a function from query object to query object.
using Scope = std::function<Dao(Dao)>;
// The callback of FindInBatches: a query object over the batch's handle and
// the batch number, counted from 1.
using BatchCallback = std::function<Error(Dao tx, int batch)>;

// One record of a described kind as the query layer handles it: its
// description and where it lives. Any described record converts to it, so
// the typed layer passes its records as they are.
struct RecordRef {
  // Implicit on purpose: a record is passed where a RecordRef is asked.
  template <Described T>
  RecordRef(T& record) : schema(&T::Describe()), record(&record) {}
  RecordRef(const Schema& s, void* r) : schema(&s), record(r) {}

  const Schema* schema;
  void* record;
};

// Records of one described kind, the same way; any span of pointers to
// described records converts to it.
struct RecordList {
  // Implicit on purpose, as RecordRef's.
  template <Described T>
  RecordList(std::span<T* const> records)
      : schema(&T::Describe()), records(records.begin(), records.end()) {}
  RecordList(const Schema& s, std::vector<void*> r)
      : schema(&s), records(std::move(r)) {}

  const Schema* schema;
  std::vector<void*> records;
};

// Columns named together, for (a, b) IN (subquery) conditions.
class ColumnList {
 public:
  explicit ColumnList(std::vector<field::Column> columns)
      : columns_(std::move(columns)) {}
  Condition In(const Dao& subquery) const;
  Condition NotIn(const Dao& subquery) const;

 private:
  std::vector<field::Column> columns_;
};

// The generic query object: a database handle and the query state (record
// kind, table, clauses). Builders return a new object and leave their
// receiver unchanged; terminal operations build one statement from a copy,
// run it and print it in the trace log at the caller's source location.
//
// Thread-safe: nothing but ReplaceDB changes an object after construction,
// and copies share nothing mutable but the tally of WithResult, which
// belongs to the one call that set it up. Shared accessors may be used by
// any number of threads without locks.
class Dao {
 public:
  using Loc = std::source_location;

  Dao() = default;  // unusable: no handle, no record kind

  // Bound to a handle derived from `db`, with each option applied in turn;
  // an option that fails stops the program.
  static Dao Use(const DB& db, std::span<const Option> options = {});

  // The same object with record kind T (and T's table). A record whose
  // description is unusable stops the program.
  template <Described T>
  Dao Model() const {
    Dao d = *this;
    d.SetModel(T::Describe());
    return d;
  }

  const std::string& TableName() const { return state_.table; }
  const Schema* schema() const { return state_.schema; }
  const DB& underlying_db() const { return db_; }
  // The failure carried by the conditions, if any.
  const Error& CondError() const { return state_.error; }
  // What the builders have built so far, as the renderer reads it.
  const QueryState& state() const { return state_; }

  // Builders.
  Dao Debug() const;
  Dao WithContext(Context ctx) const;
  Dao ReadDB() const { return Clauses({clause::ReadWrite{false}}); }
  Dao WriteDB() const { return Clauses({clause::ReadWrite{true}}); }
  Dao Session(const SessionConfig& config) const;
  Dao Clauses(const std::vector<Clause>& clauses) const;
  Dao Returning(const std::vector<field::Column>& columns) const;
  Dao Not(const std::vector<Condition>& conditions) const;
  Dao Or(const std::vector<Condition>& conditions) const;
  Dao Where(const std::vector<Condition>& conditions) const;
  Dao Select(const std::vector<field::Column>& columns) const;
  Dao Order(const std::vector<OrderBy>& order) const;
  Dao Distinct(const std::vector<field::Column>& columns) const;
  Dao Omit(const std::vector<field::Column>& columns) const;
  // kind: "INNER", "LEFT" or "RIGHT".
  Dao Join(std::string_view kind, const std::string& table,
           const std::vector<Condition>& on) const;
  Dao Group(const std::vector<field::Column>& columns) const;
  Dao Having(const std::vector<Condition>& conditions) const;
  Dao Limit(int limit) const;    // negative: no limit
  Dao Offset(int offset) const;  // negative: no offset
  Dao Scopes(const std::vector<Scope>& scopes) const;
  Dao Unscoped() const;
  Dao Attrs(const std::vector<Assignment>& attrs) const;
  Dao Assign(const std::vector<Assignment>& assigns) const;
  Dao Joins(const Relation& relation) const;
  Dao Preload(const Relation& relation) const;
  Dao As(std::string alias) const;
  // For UPDATE `t`,(subquery) AS `alias` SET ...: the subquery needs As.
  Dao UpdateFrom(const Dao& subquery) const;

  // The conditions of the query as one condition, for another query.
  Condition BeCond() const;
  // The query as a subquery value: (SELECT ...).
  Condition AsSubquery() const;
  // Rebinds this object to a handle derived from `db` (the one operation
  // that changes its receiver; never call it on a shared object).
  void ReplaceDB(const DB& db);
  // Runs `fc` with a query object whose statements tally here: the rows
  // of the last statement and the first failure.
  ResultInfo WithResult(const std::function<void(Dao)>& fc) const;

  // Terminal operations on records. Every statement they send or refuse
  // goes through Exec, and so into the trace log.

  // One insert for the whole list (none for an empty one); each record
  // gets its new id and what the table filled in.
  Error Create(const RecordList& records, const Loc& caller) const;
  // One insert per batch of `batch_size` (all at once for 0 or less);
  // several batches share one transaction.
  Error CreateInBatches(const RecordList& records, int batch_size,
                        const Loc& caller) const;
  // An insert that updates the existing row where the key is taken.
  Error Save(const RecordList& records, const Loc& caller) const;
  // First orders by primary key, Last by primary key descending, Take not
  // at all; each reads one row ("record not found" when there is none).
  Error First(RecordRef record, const Loc& caller) const;
  Error Take(RecordRef record, const Loc& caller) const;
  Error Last(RecordRef record, const Loc& caller) const;
  // The first row by primary key, or a record made from the equality
  // conditions and Attrs when there is none; Assign values go into either.
  // FirstOrCreate also inserts the made record, or updates the found row
  // with the Assign values.
  Error FirstOrInit(RecordRef record, const Loc& caller) const;
  Error FirstOrCreate(RecordRef record, const Loc& caller) const;
  template <Described T>
  Error Find(std::vector<T>& records, const Loc& caller) const {
    return ReadMany(T::Describe(), Appender(records), caller);
  }
  // Reads in batches ordered by primary key, each batch into `records`
  // (replacing the previous one), and calls `fc` after each.
  template <Described T>
  Error FindInBatches(std::vector<T>& records, int batch_size,
                      const BatchCallback& fc, const Loc& caller) const;
  // Deletes the records by key, within the query's conditions.
  std::pair<ResultInfo, Error> Delete(const RecordList& records,
                                      const Loc& caller) const;
  // Into a record, a list of records, a value or a list of values (the
  // first column of each row).
  template <typename Dest>
  Error Scan(Dest& dest, const Loc& caller) const;

  // Terminal operations of any record kind.
  std::pair<std::int64_t, Error> Count(const Loc& caller) const;
  template <typename T>
  Error Pluck(const field::Column& column, std::vector<T>& values,
              const Loc& caller) const {
    return Select({column}).ReadValues(
        [&values](Value& v) { return FromValue(v, values.emplace_back()); },
        true, caller);
  }
  std::pair<Row, Error> TakeRow(const Loc& caller) const;
  std::pair<Rows, Error> TakeRows(const Loc& caller) const;
  // Updates with the automatic update time (Update, UpdateSimple, Updates)
  // and without it (UpdateColumn, UpdateColumnSimple, UpdateColumns).
  // A record sets its non-zero columns and, with a non-zero key, adds the
  // key as a condition.
  ResultInfo UpdateAssignments(std::vector<Assignment> assignments,
                               bool auto_time, const Loc& caller) const;
  template <Described T>
  ResultInfo UpdateRecord(const T& record, bool auto_time,
                          const Loc& caller) const {
    return UpdateFromRecord(T::Describe(), &record, auto_time, caller);
  }

  // The same handle, tally and query state.
  friend bool operator==(const Dao& a, const Dao& b);

 private:
  enum ReadKind { kFirst, kTake, kLast };
  using Append = std::function<void*()>;

  // A statement on its way out of the layer, as a terminal operation hands
  // it to Exec: how to run it, or why it is not sent.
  struct Request {
    static Request Read(Statement statement, const RowSink* sink) {
      return Request{std::move(statement), false, sink};
    }
    static Request Write(Statement statement, const RowSink* sink = nullptr) {
      return Request{std::move(statement), true, sink};
    }
    static Request Refused(Error err, Statement statement) {
      Request r{std::move(statement), false, nullptr};
      r.refusal = std::move(err);
      return r;
    }

    Statement statement;
    bool write = false;
    const RowSink* sink = nullptr;
    bool report_rows = true;  // false: the trace log prints "-" (Row, Rows)
    // Runs after a successful statement; its failure becomes the
    // statement's, printed with it.
    std::function<Error(const RunOutcome&)> check = {};
    // Set: the statement is not sent, and this is its failure.
    Error refusal = {};
  };

  // The one way out of the layer for a statement: runs it on the handle,
  // tallies it for WithResult and prints it in the trace log at `caller`,
  // with the time DB::Run measured: from the call until the statement was
  // done, including the wait for a pooled connection (or for the
  // transaction's connection) and the begin and commit of a write's own
  // transaction. A refusal is never sent: it is printed in the failed form
  // with no time and 0 rows, and tallied. A failure found before there is
  // any statement text (the conditions' own failure, nothing to set, no
  // RETURNING) does not come here: the operation returns it, and nothing
  // is printed or tallied.
  RunOutcome Exec(const Request& request, const Loc& caller) const;
  void Tally(std::int64_t rows, const Error& err) const;

  template <typename T>
  static Append Appender(std::vector<T>& records) {
    return [&records]() -> void* { return &records.emplace_back(); };
  }

  void SetModel(const Schema& schema);
  // A new query on the same handle for records of `schema`, without
  // conditions or clauses.
  Dao NewQuery(const Schema* schema) const;
  Dao WithError(Error err) const;
  // A copy with `conditions`, joined by AND, added as one item of `kind`.
  Dao WithJoined(WhereItem::Kind kind,
                 const std::vector<Condition>& conditions) const;

  // Reads the first row (by key for kFirst and kLast) into `record` and
  // tells whether there was one; `must_find` makes none a failure.
  std::pair<bool, Error> ReadFirst(RecordRef record, ReadKind kind,
                                   bool must_find, const Loc& caller) const;
  Error FindOrMake(RecordRef record, bool create, const Loc& caller) const;
  // Whether an update or delete with `q`'s conditions is refused for
  // having none, and the refusal of such a statement.
  bool RefusesAllRows(const QueryState& q) const;
  static Request WhereRequired(Statement head);
  Error ReadMany(const Schema& schema, const Append& append,
                 const Loc& caller) const;
  Error ReadBatches(const Schema& schema, const std::function<void()>& clear,
                    const Append& append,
                    const std::function<const void*()>& last,
                    const std::function<size_t()>& size, int batch_size,
                    const BatchCallback& fc, const Loc& caller) const;
  Error ReadValues(const std::function<Error(Value&)>& take, bool all_rows,
                   const Loc& caller) const;
  Error ScanRecords(const Schema& schema, const Append& append, bool all_rows,
                    const Loc& caller) const;
  ResultInfo UpdateFromRecord(const Schema& schema, const void* record,
                              bool auto_time, const Loc& caller) const;

  DB db_;
  QueryState state_;
  std::shared_ptr<ResultInfo> tally_;  // set by WithResult
};

template <Described T>
Error Dao::FindInBatches(std::vector<T>& records, int batch_size,
                         const BatchCallback& fc, const Loc& caller) const {
  return ReadBatches(
      T::Describe(), [&records] { records.clear(); }, Appender(records),
      [&records]() -> const void* {
        return records.empty() ? nullptr : &records.back();
      },
      [&records] { return records.size(); }, batch_size, fc, caller);
}

// Scan's destinations: a record, a list of records, a value, a list of
// values.
template <typename Dest>
Error Dao::Scan(Dest& dest, const Loc& caller) const {
  if constexpr (Described<Dest>) {
    return ScanRecords(
        Dest::Describe(), [&dest]() -> void* { return &dest; }, false, caller);
  } else if constexpr (requires { typename Dest::value_type; } &&
                       !std::is_same_v<Dest, std::string>) {
    using T = typename Dest::value_type;
    if constexpr (Described<T>) {
      return ScanRecords(T::Describe(), Appender(dest), true, caller);
    } else {
      return ReadValues(
          [&dest](Value& v) { return FromValue(v, dest.emplace_back()); }, true,
          caller);
    }
  } else {
    return ReadValues([&dest](Value& v) { return FromValue(v, dest); }, false,
                      caller);
  }
}

// Stops the program: a programming error that no caller can handle.
[[noreturn]] void Panic(const std::string& message);

}  // namespace platform::orm
