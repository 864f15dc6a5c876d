/*
 * Builds SQL conditions from column references, writing each value as a "?" in the text and
 * keeping it at the same position in the parameter list.
 */
#include "platform/orm/field.hpp"

#include "platform/text/text.hpp"

namespace platform::orm {

std::string QuoteName(std::string_view name) {
  return text::QuoteDoubled(name, '`');
}

// A single condition comes back whole, with its eq_column and eq_value; a joined one carries
// neither. Compound parts get parentheses because AND binds tighter than OR, as in a = ? AND (b =
// ? OR c = ?). The first error found is kept.
Condition JoinConditions(const std::vector<Condition>& conditions) {
  if (conditions.size() == 1) return conditions.front();
  Condition joined;
  for (const Condition& c : conditions) {
    if (!joined.sql.empty()) joined.sql += " AND ";
    joined.sql += c.compound ? "(" + c.sql + ")" : c.sql;
    joined.params.insert(joined.params.end(), c.params.begin(), c.params.end());
    if (!joined.error) joined.error = c.error;
  }
  joined.compound = conditions.size() > 1;
  return joined;
}

namespace field {

// A raw name goes out as it stands. A star stays unquoted, because between backquotes it would
// name a column called *.
std::string Column::Ref() const {
  if (raw_) return name_;
  std::string column = name_ == "*" ? "*" : QuoteName(name_);
  if (table_.empty()) return column;
  return QuoteName(table_) + "." + column;
}

Condition Column::IsNull() const { return Condition{Ref() + " IS NULL"}; }

Condition Column::IsNotNull() const {
  return Condition{Ref() + " IS NOT NULL"};
}

Condition Column::EqCol(const Column& other) const {
  return Condition{Ref() + " = " + other.Ref()};
}

Condition Column::Compare(const char* op, Value value) const {
  Condition c;
  c.sql = Ref() + op + "?";
  c.params.push_back(std::move(value));
  return c;
}

Condition Column::InList(const char* op, std::vector<Value> values) const {
  Condition c;
  c.sql = Ref() + op + "(";
  // An empty list matches nothing, as IN (NULL) does.
  if (values.empty()) c.sql += "NULL";
  for (size_t i = 0; i < values.size(); ++i) c.sql += i == 0 ? "?" : ",?";
  c.sql += ")";
  c.params = std::move(values);
  return c;
}

}  // namespace field
}  // namespace platform::orm
