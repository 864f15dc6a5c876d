#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/orm/value.hpp"

namespace platform::orm {

// `name` between backquotes, inner backquotes doubled.
std::string QuoteName(std::string_view name);

// A piece of SQL with "?" placeholders and the values that go with them,
// in order. A condition may carry a failure of its own: a query that holds
// it sends nothing and returns that failure.
struct Condition {
  Condition() = default;
  Condition(std::string text, std::vector<Value> values = {}, Error err = {})
      : sql(std::move(text)),
        params(std::move(values)),
        error(std::move(err)) {}

  std::string sql;
  std::vector<Value> params;
  Error error;
  // Whether the text joins several conditions and needs parentheses inside
  // OR and NOT.
  bool compound = false;
  // For an equality with a value: the column and the value, which
  // FirstOrInit and FirstOrCreate copy into the records they make.
  std::string eq_column;
  std::optional<Value> eq_value;

  friend bool operator==(const Condition& a, const Condition& b) {
    return a.sql == b.sql && a.params == b.params &&
           a.error == b.error && a.compound == b.compound;
  }
};

// The conditions joined by " AND " in order, without parentheses.
Condition JoinConditions(const std::vector<Condition>& conditions);

// `column` = value, for updates, Attrs and Assign.
struct Assignment {
  std::string column;  // bare column name
  Value value;
  friend bool operator==(const Assignment&, const Assignment&) = default;
};

// One item of an ORDER BY list.
struct OrderBy {
  std::string sql;
  friend bool operator==(const OrderBy&, const OrderBy&) = default;
};

// A relation of a record (for Joins and Preload), named by its field.
struct Relation {
  std::string name;
};

namespace field {

// Names one column of one table; used as a column reference (`t`.`c`), as
// the target of an assignment (`c`) and to build conditions.
//
// Thread-safe: an immutable value.
class Column {
 public:
  Column() = default;
  Column(std::string table, std::string name)
      : table_(std::move(table)), name_(std::move(name)) {}

  const std::string& table() const { return table_; }
  const std::string& name() const { return name_; }
  const std::string& alias() const { return alias_; }
  bool raw() const { return raw_; }

  // `table`.`name`, or `name` without a table.
  std::string Ref() const;
  // `name`.
  std::string Quoted() const { return QuoteName(name_); }

  Condition IsNull() const;
  Condition IsNotNull() const;
  // The column equals another column (join conditions).
  Condition EqCol(const Column& other) const;
  OrderBy Asc() const { return OrderBy{Ref()}; }
  OrderBy Desc() const { return OrderBy{Ref() + " DESC"}; }

  friend bool operator==(const Column&, const Column&) = default;

 protected:
  Condition Compare(const char* op, Value value) const;
  Condition InList(const char* op, std::vector<Value> values) const;

  std::string table_;
  std::string name_;
  std::string alias_;
  bool raw_ = false;
};

// A column whose values are of type T.
template <typename T>
class Typed : public Column {
 public:
  using ValueType = T;
  using Column::Column;

  Condition Eq(T v) const { return WithEq(Compare(" = ", ToValue(v)), v); }
  Condition Neq(T v) const { return Compare(" <> ", ToValue(v)); }
  Condition Gt(T v) const { return Compare(" > ", ToValue(v)); }
  Condition Gte(T v) const { return Compare(" >= ", ToValue(v)); }
  Condition Lt(T v) const { return Compare(" < ", ToValue(v)); }
  Condition Lte(T v) const { return Compare(" <= ", ToValue(v)); }
  Condition In(const std::vector<T>& vs) const {
    return InList(" IN ", Values(vs));
  }
  Condition NotIn(const std::vector<T>& vs) const {
    return InList(" NOT IN ", Values(vs));
  }
  Assignment Value(T v) const { return Assignment{name_, ToValue(v)}; }

 private:
  Condition WithEq(Condition c, const T& v) const {
    c.eq_column = name_;
    c.eq_value = ToValue(v);
    return c;
  }
  static std::vector<orm::Value> Values(const std::vector<T>& vs) {
    std::vector<orm::Value> out;
    out.reserve(vs.size());
    for (const T& v : vs) out.push_back(ToValue(v));
    return out;
  }
};

class String : public Typed<std::string> {
 public:
  using Typed::Typed;
  Condition Like(std::string pattern) const {
    return Compare(" LIKE ", std::move(pattern));
  }
  Condition NotLike(std::string pattern) const {
    return Compare(" NOT LIKE ", std::move(pattern));
  }
};

using Int32 = Typed<std::int32_t>;
using Int64 = Typed<std::int64_t>;
using Uint64 = Typed<std::uint64_t>;
using Float64 = Typed<double>;
using Bool = Typed<bool>;
using Time = Typed<DateTime>;

// All columns of a table: `table`.*.
class Asterisk : public Column {
 public:
  Asterisk() = default;
  explicit Asterisk(std::string table) : Column(std::move(table), "*") {}
};

}  // namespace field
}  // namespace platform::orm
