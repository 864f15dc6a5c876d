#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/orm/dao.hpp"
#include "platform/orm/db.hpp"
#include "platform/orm/field.hpp"
#include "platform/orm/schema.hpp"

namespace mapper {

namespace orm = platform::orm;
namespace field = platform::orm::field;
using platform::Error;
using Loc = std::source_location;

// What terminal operations answer beside their failure: one record (none
// when it failed), the records read, the outcome of a write.
template <typename Record>
using OneResult = std::pair<std::optional<Record>, Error>;
template <typename Record>
using ListResult = std::pair<std::vector<Record>, Error>;
using WriteResult = std::pair<orm::ResultInfo, Error>;

// The typed query object of one table's record: it holds one generic query
// object and hands every operation to it, typing the results for Record.
// Each table's query object (productDo, productImageDo) is this template
// for its record, so the operations are written once for every table.
//
// Builders copy: they return a new query object and never change the one
// they are called on, so a shared accessor can be used by any number of
// threads at once without locks. ReplaceDB is the one exception and is
// only for a query object that one caller owns. Terminal operations take
// the caller's source location (a defaulted argument), which the SQL trace
// log prints.
template <orm::Described Record>
class TypedDo {
 public:
  using RecordType = Record;

  TypedDo() = default;
  explicit TypedDo(orm::Dao generic) : do_(std::move(generic)) {}

  // Bound to `db` with `options`, for records of kind Record.
  static TypedDo New(const orm::DB& db,
                     std::span<const orm::Option> options = {}) {
    return TypedDo(orm::Dao::Use(db, options).Model<Record>());
  }

  // ---- Builders ----

  TypedDo Debug() const { return Wrap(do_.Debug()); }
  TypedDo WithContext(orm::Context ctx) const {
    return Wrap(do_.WithContext(std::move(ctx)));
  }
  TypedDo ReadDB() const { return Wrap(do_.ReadDB()); }
  TypedDo WriteDB() const { return Wrap(do_.WriteDB()); }
  TypedDo Session(const orm::SessionConfig& config) const {
    return Wrap(do_.Session(config));
  }
  template <typename... C>
  TypedDo Clauses(C&&... clauses) const {
    return Wrap(do_.Clauses({orm::Clause(std::forward<C>(clauses))...}));
  }
  template <typename... Col>
  TypedDo Returning(const Col&... columns) const {
    return Wrap(do_.Returning({field::Column(columns)...}));
  }
  template <typename... C>
  TypedDo Not(C&&... conds) const {
    return Wrap(do_.Not({orm::Condition(std::forward<C>(conds))...}));
  }
  template <typename... C>
  TypedDo Or(C&&... conds) const {
    return Wrap(do_.Or({orm::Condition(std::forward<C>(conds))...}));
  }
  template <typename... C>
  TypedDo Where(C&&... conds) const {
    return Wrap(do_.Where({orm::Condition(std::forward<C>(conds))...}));
  }
  template <typename... Col>
  TypedDo Select(const Col&... columns) const {
    return Wrap(do_.Select({field::Column(columns)...}));
  }
  // Columns (ascending) or column.Desc().
  template <typename... O>
  TypedDo Order(const O&... items) const {
    return Wrap(do_.Order({ToOrder(items)...}));
  }
  template <typename... Col>
  TypedDo Distinct(const Col&... columns) const {
    return Wrap(do_.Distinct({field::Column(columns)...}));
  }
  template <typename... Col>
  TypedDo Omit(const Col&... columns) const {
    return Wrap(do_.Omit({field::Column(columns)...}));
  }
  // `table` is anything with a TableName(), such as another accessor.
  template <typename Table, typename... C>
  TypedDo Join(const Table& table, C&&... on) const {
    return Wrap(do_.Join("INNER", std::string(table.TableName()),
                         {orm::Condition(std::forward<C>(on))...}));
  }
  template <typename Table, typename... C>
  TypedDo LeftJoin(const Table& table, C&&... on) const {
    return Wrap(do_.Join("LEFT", std::string(table.TableName()),
                         {orm::Condition(std::forward<C>(on))...}));
  }
  template <typename Table, typename... C>
  TypedDo RightJoin(const Table& table, C&&... on) const {
    return Wrap(do_.Join("RIGHT", std::string(table.TableName()),
                         {orm::Condition(std::forward<C>(on))...}));
  }
  template <typename... Col>
  TypedDo Group(const Col&... columns) const {
    return Wrap(do_.Group({field::Column(columns)...}));
  }
  template <typename... C>
  TypedDo Having(C&&... conds) const {
    return Wrap(do_.Having({orm::Condition(std::forward<C>(conds))...}));
  }
  TypedDo Limit(int limit) const { return Wrap(do_.Limit(limit)); }
  TypedDo Offset(int offset) const { return Wrap(do_.Offset(offset)); }
  template <typename... F>
  TypedDo Scopes(F&&... scopes) const {
    return Wrap(do_.Scopes({orm::Scope(std::forward<F>(scopes))...}));
  }
  TypedDo Unscoped() const { return Wrap(do_.Unscoped()); }
  template <typename... A>
  TypedDo Attrs(A&&... attrs) const {
    return Wrap(do_.Attrs({orm::Assignment(std::forward<A>(attrs))...}));
  }
  template <typename... A>
  TypedDo Assign(A&&... assigns) const {
    return Wrap(do_.Assign({orm::Assignment(std::forward<A>(assigns))...}));
  }
  // One generic call per relation, in order.
  template <typename... R>
  TypedDo Joins(const R&... relations) const {
    orm::Dao d = do_;
    ((d = d.Joins(orm::Relation(relations))), ...);
    return Wrap(std::move(d));
  }
  template <typename... R>
  TypedDo Preload(const R&... relations) const {
    orm::Dao d = do_;
    ((d = d.Preload(orm::Relation(relations))), ...);
    return Wrap(std::move(d));
  }

  // ---- Record operations ----

  // No records: no failure, nothing sent. Otherwise one insert for the
  // whole list; each record gets its new id.
  Error Create(std::initializer_list<Record*> records = {},
               const Loc& caller = Loc::current()) const {
    return do_.Create(Span(records), caller);
  }
  Error Create(std::span<Record* const> records,
               const Loc& caller = Loc::current()) const {
    return do_.Create(records, caller);
  }
  Error CreateInBatches(std::span<Record* const> records, int batch_size,
                        const Loc& caller = Loc::current()) const {
    return do_.CreateInBatches(records, batch_size, caller);
  }
  // An insert that updates the existing row where the key is taken.
  Error Save(std::initializer_list<Record*> records = {},
             const Loc& caller = Loc::current()) const {
    return do_.Save(Span(records), caller);
  }
  Error Save(std::span<Record* const> records,
             const Loc& caller = Loc::current()) const {
    return do_.Save(records, caller);
  }

  OneResult<Record> First(const Loc& caller = Loc::current()) const {
    return One(&orm::Dao::First, caller);
  }
  OneResult<Record> Take(const Loc& caller = Loc::current()) const {
    return One(&orm::Dao::Take, caller);
  }
  OneResult<Record> Last(const Loc& caller = Loc::current()) const {
    return One(&orm::Dao::Last, caller);
  }
  OneResult<Record> FirstOrInit(const Loc& caller = Loc::current()) const {
    return One(&orm::Dao::FirstOrInit, caller);
  }
  OneResult<Record> FirstOrCreate(const Loc& caller = Loc::current()) const {
    return One(&orm::Dao::FirstOrCreate, caller);
  }

  // The records read, also when the read failed part way.
  ListResult<Record> Find(const Loc& caller = Loc::current()) const {
    std::vector<Record> records;
    Error err = do_.Find(records, caller);
    return {std::move(records), err};
  }

  // Reads batches of `batch_size` into one buffer; after each batch's
  // callback, whatever it answered, the batch joins the result. Returns
  // everything read and the failure that stopped the reading.
  ListResult<Record> FindInBatch(int batch_size, const orm::BatchCallback& fc,
                                 const Loc& caller = Loc::current()) const {
    std::vector<Record> results;
    std::vector<Record> buffer;
    buffer.reserve(batch_size > 0 ? static_cast<size_t>(batch_size) : 0);
    Error err = do_.FindInBatches(
        buffer, batch_size,
        [&](orm::Dao tx, int batch) {
          Error fc_err = fc(std::move(tx), batch);
          results.insert(results.end(), buffer.begin(), buffer.end());
          return fc_err;
        },
        caller);
    return {std::move(results), err};
  }
  Error FindInBatches(std::vector<Record>& results, int batch_size,
                      const orm::BatchCallback& fc,
                      const Loc& caller = Loc::current()) const {
    return do_.FindInBatches(results, batch_size, fc, caller);
  }

  // A page of records and the total count. A page that is short of a
  // positive limit but not empty is the last one, so the total is known
  // without counting.
  std::tuple<std::vector<Record>, std::int64_t, Error> FindByPage(
      int offset, int limit, const Loc& caller = Loc::current()) const {
    auto [page, err] = Offset(offset).Limit(limit).Find(caller);
    if (err) return {std::move(page), 0, err};
    if (limit > 0 && !page.empty() && std::cmp_less(page.size(), limit)) {
      auto total = static_cast<std::int64_t>(offset) +
                   static_cast<std::int64_t>(page.size());
      return {std::move(page), total, Error()};
    }
    auto [count, count_err] = Offset(-1).Limit(-1).Count(caller);
    return {std::move(page), count, count_err};
  }
  template <typename Dest>
  std::pair<std::int64_t, Error> ScanByPage(
      Dest& result, int offset, int limit,
      const Loc& caller = Loc::current()) const {
    auto [count, err] = Count(caller);
    if (err) return {count, err};
    return {count, Offset(offset).Limit(limit).Scan(result, caller)};
  }
  template <typename Dest>
  Error Scan(Dest& result, const Loc& caller = Loc::current()) const {
    return do_.Scan(result, caller);
  }

  WriteResult Delete(std::initializer_list<Record*> records = {},
                     const Loc& caller = Loc::current()) const {
    return do_.Delete(Span(records), caller);
  }
  WriteResult Delete(std::span<Record* const> records,
                     const Loc& caller = Loc::current()) const {
    return do_.Delete(records, caller);
  }

  // ---- Operations answered by the generic object ----

  std::pair<std::int64_t, Error> Count(
      const Loc& caller = Loc::current()) const {
    return do_.Count(caller);
  }
  template <typename T>
  Error Pluck(const field::Column& column, std::vector<T>& values,
              const Loc& caller = Loc::current()) const {
    return do_.Pluck(column, values, caller);
  }
  std::pair<orm::Row, Error> Row(const Loc& caller = Loc::current()) const {
    return do_.TakeRow(caller);
  }
  std::pair<orm::Rows, Error> Rows(const Loc& caller = Loc::current()) const {
    return do_.TakeRows(caller);
  }

  // Updates that also set the automatic update time (updated_at)...
  WriteResult Update(const field::Column& column, orm::Value value,
                     const Loc& caller = Loc::current()) const {
    return Result(do_.UpdateAssignments({{column.name(), std::move(value)}},
                                        true, caller));
  }
  WriteResult UpdateSimple(std::initializer_list<orm::Assignment> assignments,
                           const Loc& caller = Loc::current()) const {
    return Result(do_.UpdateAssignments(assignments, true, caller));
  }
  WriteResult Updates(const Record& record,
                      const Loc& caller = Loc::current()) const {
    return Result(do_.UpdateRecord(record, true, caller));
  }
  WriteResult Updates(const std::map<std::string, orm::Value>& values,
                      const Loc& caller = Loc::current()) const {
    return Result(do_.UpdateAssignments(Assignments(values), true, caller));
  }
  // ...and the column-only ones that leave it alone.
  WriteResult UpdateColumn(const field::Column& column, orm::Value value,
                           const Loc& caller = Loc::current()) const {
    return Result(do_.UpdateAssignments({{column.name(), std::move(value)}},
                                        false, caller));
  }
  WriteResult UpdateColumnSimple(
      std::initializer_list<orm::Assignment> assignments,
      const Loc& caller = Loc::current()) const {
    return Result(do_.UpdateAssignments(assignments, false, caller));
  }
  WriteResult UpdateColumns(const Record& record,
                            const Loc& caller = Loc::current()) const {
    return Result(do_.UpdateRecord(record, false, caller));
  }
  WriteResult UpdateColumns(const std::map<std::string, orm::Value>& values,
                            const Loc& caller = Loc::current()) const {
    return Result(do_.UpdateAssignments(Assignments(values), false, caller));
  }
  // UPDATE this table and a subquery (which needs As) together.
  template <typename SubQuery>
  orm::Dao UpdateFrom(const SubQuery& q) const {
    return do_.UpdateFrom(Generic(q));
  }

  orm::Dao As(std::string alias) const { return do_.As(std::move(alias)); }
  orm::Condition BeCond() const { return do_.BeCond(); }
  Error CondError() const { return do_.CondError(); }
  template <typename... Col>
  orm::ColumnList Columns(const Col&... columns) const {
    return orm::ColumnList({field::Column(columns)...});
  }
  std::string TableName() const { return do_.TableName(); }
  orm::DB UnderlyingDB() const { return do_.underlying_db(); }
  // Rebinds this object (not a copy) to `db`; only for an object the
  // caller owns, never a shared accessor.
  void ReplaceDB(const orm::DB& db) { do_.ReplaceDB(db); }
  orm::ResultInfo WithResult(const std::function<void(orm::Dao)>& fc) const {
    return do_.WithResult(fc);
  }

  // For the generic layer, which takes query objects as subqueries.
  orm::DB underlyingDB() const { return do_.underlying_db(); }
  const orm::Dao& underlyingDO() const { return do_; }

  friend bool operator==(const TypedDo&, const TypedDo&) = default;

 private:
  static TypedDo Wrap(orm::Dao generic) { return TypedDo(std::move(generic)); }

  static orm::OrderBy ToOrder(const orm::OrderBy& order) { return order; }
  static orm::OrderBy ToOrder(const field::Column& column) {
    return column.Asc();
  }

  template <typename Q>
  static orm::Dao Generic(const Q& q) {
    if constexpr (std::is_same_v<Q, orm::Dao>) {
      return q;
    } else {
      return q.underlyingDO();
    }
  }

  static std::vector<orm::Assignment> Assignments(
      const std::map<std::string, orm::Value>& values) {
    std::vector<orm::Assignment> out;
    for (const auto& [column, value] : values) out.push_back({column, value});
    return out;
  }

  static WriteResult Result(orm::ResultInfo info) {
    Error err = info.Error;
    return {std::move(info), err};
  }

  static std::span<Record* const> Span(std::initializer_list<Record*> records) {
    return std::span<Record* const>(records.begin(), records.size());
  }

  template <typename Op>
  OneResult<Record> One(Op op, const Loc& caller) const {
    Record record;
    if (Error err = (do_.*op)(record, caller)) return {std::nullopt, err};
    return {std::move(record), Error()};
  }

  orm::Dao do_;
};

// What every table's query object offers: the 63 operations, typed for
// Record; builders answer a fresh query object of Record. productDo,
// productImageDo and their accessors are checked against it.
template <typename D, typename Record>
concept QueryObject = requires(const D d, D m, Record r, Record* p,
                               std::vector<Record> list,
                               std::span<Record* const> records,
                               orm::Condition c, field::Column col,
                               orm::Assignment a, orm::DB db, orm::Dao dao,
                               orm::BatchCallback fc, std::int64_t n) {
  // Builders.
  { d.Debug() } -> std::same_as<TypedDo<Record>>;
  { d.WithContext(orm::Context()) } -> std::same_as<TypedDo<Record>>;
  { d.ReadDB() } -> std::same_as<TypedDo<Record>>;
  { d.WriteDB() } -> std::same_as<TypedDo<Record>>;
  { d.Session(orm::SessionConfig()) } -> std::same_as<TypedDo<Record>>;
  { d.Clauses(orm::clause::Locking()) } -> std::same_as<TypedDo<Record>>;
  { d.Returning(col) } -> std::same_as<TypedDo<Record>>;
  { d.Not(c) } -> std::same_as<TypedDo<Record>>;
  { d.Or(c) } -> std::same_as<TypedDo<Record>>;
  { d.Select(col) } -> std::same_as<TypedDo<Record>>;
  { d.Where(c) } -> std::same_as<TypedDo<Record>>;
  { d.Order(col) } -> std::same_as<TypedDo<Record>>;
  { d.Distinct(col) } -> std::same_as<TypedDo<Record>>;
  { d.Omit(col) } -> std::same_as<TypedDo<Record>>;
  { d.Join(d, c) } -> std::same_as<TypedDo<Record>>;
  { d.LeftJoin(d, c) } -> std::same_as<TypedDo<Record>>;
  { d.RightJoin(d, c) } -> std::same_as<TypedDo<Record>>;
  { d.Group(col) } -> std::same_as<TypedDo<Record>>;
  { d.Having(c) } -> std::same_as<TypedDo<Record>>;
  { d.Limit(1) } -> std::same_as<TypedDo<Record>>;
  { d.Offset(1) } -> std::same_as<TypedDo<Record>>;
  { d.Scopes(orm::Scope()) } -> std::same_as<TypedDo<Record>>;
  { d.Unscoped() } -> std::same_as<TypedDo<Record>>;
  { d.Attrs(a) } -> std::same_as<TypedDo<Record>>;
  { d.Assign(a) } -> std::same_as<TypedDo<Record>>;
  { d.Joins(orm::Relation{"x"}) } -> std::same_as<TypedDo<Record>>;
  { d.Preload(orm::Relation{"x"}) } -> std::same_as<TypedDo<Record>>;
  // Record operations.
  { d.Create({p}) } -> std::same_as<Error>;
  { d.CreateInBatches(records, 1) } -> std::same_as<Error>;
  { d.Save({p}) } -> std::same_as<Error>;
  { d.First() } -> std::same_as<OneResult<Record>>;
  { d.Take() } -> std::same_as<OneResult<Record>>;
  { d.Last() } -> std::same_as<OneResult<Record>>;
  { d.FirstOrInit() } -> std::same_as<OneResult<Record>>;
  { d.FirstOrCreate() } -> std::same_as<OneResult<Record>>;
  { d.Find() } -> std::same_as<ListResult<Record>>;
  { d.FindInBatch(1, fc) } -> std::same_as<ListResult<Record>>;
  { d.FindInBatches(list, 1, fc) } -> std::same_as<Error>;
  {
    d.FindByPage(0, 1)
    } -> std::same_as<std::tuple<std::vector<Record>, std::int64_t, Error>>;
  { d.ScanByPage(list, 0, 1) } -> std::same_as<std::pair<std::int64_t, Error>>;
  { d.Scan(list) } -> std::same_as<Error>;
  { d.Delete({p}) } -> std::same_as<WriteResult>;
  // Answered by the generic object.
  { d.Count() } -> std::same_as<std::pair<std::int64_t, Error>>;
  { d.Pluck(col, list) } -> std::same_as<Error>;
  { d.Row() } -> std::same_as<std::pair<orm::Row, Error>>;
  { d.Rows() } -> std::same_as<std::pair<orm::Rows, Error>>;
  { d.Update(col, orm::Value()) } -> std::same_as<WriteResult>;
  { d.UpdateColumn(col, orm::Value()) } -> std::same_as<WriteResult>;
  { d.UpdateColumnSimple({a}) } -> std::same_as<WriteResult>;
  { d.UpdateColumns(r) } -> std::same_as<WriteResult>;
  { d.UpdateSimple({a}) } -> std::same_as<WriteResult>;
  { d.Updates(r) } -> std::same_as<WriteResult>;
  { d.UpdateFrom(d) } -> std::same_as<orm::Dao>;
  { d.As("x") } -> std::same_as<orm::Dao>;
  { d.BeCond() } -> std::same_as<orm::Condition>;
  { d.CondError() } -> std::same_as<Error>;
  { d.Columns(col) } -> std::same_as<orm::ColumnList>;
  { d.TableName() } -> std::same_as<std::string>;
  { d.UnderlyingDB() } -> std::same_as<orm::DB>;
  { m.ReplaceDB(db) } -> std::same_as<void>;
  {
    d.WithResult([](orm::Dao) {})
    } -> std::same_as<orm::ResultInfo>;
  // Internal accessors.
  { d.underlyingDB() } -> std::same_as<orm::DB>;
  { d.underlyingDO() } -> std::convertible_to<const orm::Dao&>;
};

// A column handle's name and the handle, in member order.
using FieldMap = std::vector<std::pair<std::string, field::Column>>;

// The field map of `columns` (every handle but ALL).
FieldMap MakeFieldMap(std::initializer_list<const field::Column*> columns);
// The handle named `name` in `map`, if any.
std::optional<field::Column> FindField(const FieldMap& map,
                                       std::string_view name);

}  // namespace mapper
