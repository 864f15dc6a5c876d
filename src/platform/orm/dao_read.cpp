// The query object's way out (Exec) and its read operations.
#include <optional>
#include <string_view>

#include "platform/orm/dao.hpp"
#include "platform/orm/record_rows.hpp"
#include "platform/orm/render.hpp"

namespace platform::orm {

namespace {

// The failure of a single-row read that found no row; the trace log tells
// it by its kind (Error::NotFound), not by this text.
constexpr std::string_view kRecordNotFound = "record not found";

}  // namespace

// Carries one request to its end: run it, check it, trace it, tally it. A refused request is not
// sent to the database but is still traced and tallied with its refusal as the failure.
RunOutcome Dao::Exec(const Request& request, const Loc& caller) const {
  RunOutcome out;
  if (request.refusal) {
    out.err = request.refusal;
  } else {
    out = db_.Run(request.statement, request.write, request.sink);
    // The check runs only after a successful statement, so a database failure is not replaced by
    // "record not found".
    if (!out.err && request.check) out.err = request.check(out);
  }
  // A statement with a result counts the rows read; one without counts the rows it affected.
  std::int64_t rows =
      out.result.has_result ? out.result.rows_read : out.result.affected_rows;
  db_.Trace(
      caller, out.elapsed, request.statement,
      request.report_rows ? std::optional<std::int64_t>(rows) : std::nullopt,
      out.err);
  Tally(rows, out.err);
  return out;
}

// When several statements share a tally, the row count is that of the latest one while the error
// stays the first one seen.
void Dao::Tally(std::int64_t rows, const Error& err) const {
  if (!tally_) return;
  tally_->RowsAffected = rows;
  if (!tally_->Error && err) tally_->Error = err;
}

Error Dao::First(RecordRef record, const Loc& caller) const {
  return ReadFirst(record, kFirst, true, caller).second;
}

Error Dao::Take(RecordRef record, const Loc& caller) const {
  return ReadFirst(record, kTake, true, caller).second;
}

Error Dao::Last(RecordRef record, const Loc& caller) const {
  return ReadFirst(record, kLast, true, caller).second;
}

std::pair<bool, Error> Dao::ReadFirst(RecordRef record, ReadKind kind,
                                      bool must_find, const Loc& caller) const {
  // An error already in the query state returns before Exec, so it is neither traced nor tallied.
  if (state_.error) return {false, state_.error};
  // Works on a copy, so the added order and limit do not stay on this query object.
  QueryState q = state_;
  const ColumnDescription* key = record.schema->primary_key();
  if (kind != kTake && key != nullptr) {
    std::string ref = render::ColumnRef(q.qualifier(), key->name);
    // The key goes after any order the caller gave, and only the key is reversed: kLast with an
    // order of "age" sorts by age, then by key descending.
    q.order.push_back(OrderBy{kind == kLast ? ref + " DESC" : ref});
  }
  q.limit = 1;
  bool found = false;
  RowSink sink =
      PassRows(false, found,
               IntoRecords(*record.schema, [r = record.record] { return r; }));
  Request request = Request::Read(render::Select(q, record.schema), &sink);
  if (must_find) {
    // Captures found by reference because Exec calls the check after the rows have passed; a copy
    // taken here would still be false.
    request.check = [&found](const RunOutcome&) {
      return found ? Error() : Error::NotFound(std::string(kRecordNotFound));
    };
  }
  Error err = Exec(request, caller).err;
  return {found, err};
}

Error Dao::ReadMany(const Schema& schema, const Append& append,
                    const Loc& caller) const {
  if (state_.error) return state_.error;
  // The request keeps only the sink's address, so the sink has to live until Exec returns.
  RowSink sink = IntoRecords(schema, append);
  return Exec(Request::Read(render::Select(state_, &schema), &sink), caller)
      .err;
}

Error Dao::ScanRecords(const Schema& schema, const Append& append,
                       bool all_rows, const Loc& caller) const {
  if (state_.error) return state_.error;
  bool found = false;
  RowSink sink = PassRows(all_rows, found, IntoRecords(schema, append));
  return Exec(Request::Read(render::Select(state_, state_.schema), &sink),
              caller)
      .err;
}

// Reads until a batch comes back short. With a batch size of 100, 250 rows give batches of 100,
// 100 and 50; 200 rows need a third, empty read, for which fc is not called. A size of zero or
// less stops after one read.
Error Dao::ReadBatches(const Schema& schema, const std::function<void()>& clear,
                       const Append& append,
                       const std::function<const void*()>& last,
                       const std::function<size_t()>& size, int batch_size,
                       const BatchCallback& fc, const Loc& caller) const {
  if (state_.error) return state_.error;
  const ColumnDescription* key = schema.primary_key();
  // Each later batch adds its key condition to this base, not to the previous query, so the
  // conditions do not pile up.
  Dao base = *this;
  std::string key_ref;
  if (key != nullptr) {
    key_ref = render::ColumnRef(state_.qualifier(), key->name);
    base.state_.order.push_back(OrderBy{key_ref});
  }
  Dao query = base;
  for (int batch = 1;; ++batch) {
    // The destination must be empty before each read, since size() is taken as this batch's row
    // count.
    clear();
    if (Error err = query.Limit(batch_size).ReadMany(schema, append, caller)) {
      return err;
    }
    size_t got = size();
    if (got > 0) {
      if (Error err = fc(NewQuery(state_.schema), batch)) return err;
    }
    if (batch_size <= 0 || got < static_cast<size_t>(batch_size)) return {};
    // Reached only after a full batch has been handed to fc; a result shorter than the batch size
    // needs no key.
    if (key == nullptr) return Error("primary key required");
    // The next batch starts after the last key read (keyset paging).
    query = base.Where({Condition{key_ref + " > ?", {key->get(last())}}});
  }
}

Error Dao::ReadValues(const std::function<Error(Value&)>& take, bool all_rows,
                      const Loc& caller) const {
  if (state_.error) return state_.error;
  bool found = false;
  RowSink sink = PassRows(
      all_rows, found,
      [&take](const std::vector<std::string>&, std::vector<Value>& values) {
        // Only the first column of a row is used.
        return values.empty() ? Error() : take(values[0]);
      });
  return Exec(Request::Read(render::Select(state_, state_.schema), &sink),
              caller)
      .err;
}

std::pair<Row, Error> Dao::TakeRow(const Loc& caller) const {
  Row row;
  if (state_.error) return {row, state_.error};
  bool found = false;
  RowSink sink = PassRows(false, found,
                          [&row](const std::vector<std::string>& columns,
                                 std::vector<Value>& values) {
                            row.columns = columns;
                            row.values = values;
                            return Error();
                          });
  Request request = Request::Read(render::Select(state_, state_.schema), &sink);
  request.report_rows = false;
  RunOutcome out = Exec(request, caller);
  if (out.err) return {row, out.err};
  // Decided after Exec, so an empty result is traced and tallied without an error, unlike in
  // First, Take and Last.
  if (!found) return {row, Error("sql: no rows in result set")};
  return {row, {}};
}

std::pair<Rows, Error> Dao::TakeRows(const Loc& caller) const {
  Rows rows;
  if (state_.error) return {rows, state_.error};
  RowSink sink = [&rows](const std::vector<std::string>& columns,
                         std::vector<Value>& values) {
    // Column names come with the first row, so an empty result leaves them empty.
    if (rows.columns.empty()) rows.columns = columns;
    rows.values.push_back(values);
    return Error();
  };
  Request request = Request::Read(render::Select(state_, state_.schema), &sink);
  // Leaves the row count out of the trace; the tally still gets it.
  request.report_rows = false;
  RunOutcome out = Exec(request, caller);
  return {rows, out.err};
}

std::pair<std::int64_t, Error> Dao::Count(const Loc& caller) const {
  if (state_.error) return {0, state_.error};
  std::int64_t count = 0;
  RowSink sink = [&count](const std::vector<std::string>&,
                          std::vector<Value>& values) {
    // If the statement yields several rows, the last one sets the count.
    return values.empty() ? Error() : FromValue(values[0], count);
  };
  RunOutcome out = Exec(Request::Read(render::Count(state_), &sink), caller);
  return {count, out.err};
}

}  // namespace platform::orm
