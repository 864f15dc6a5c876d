#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/orm/db.hpp"
#include "platform/orm/field.hpp"
#include "platform/orm/query_state.hpp"
#include "platform/orm/schema.hpp"
#include "platform/orm/value.hpp"

// The statement text of a query state, with a "?" placeholder for every
// value and the values as its parameters, in order. Pure functions: no
// connection, no clock (the time of automatic stamps comes in as a value),
// so every form can be checked without a server.
namespace platform::orm::render {

// `table`.`column`.
std::string ColumnRef(std::string_view table, std::string_view column);

// `table`.`key` = ? for one value, `table`.`key` IN (?,?,...) for several.
Condition KeyIn(std::string_view table, std::string_view key,
                std::vector<Value> keys);

// SELECT [DISTINCT] list FROM `table` [AS `alias`] [joins] [WHERE ...]
// [GROUP BY ...] [HAVING ...], the tail, [FOR ...]. The list is Select's
// columns, else every column of `schema` that Omit leaves (when something
// is omitted and the schema is known), else *.
Statement Select(const QueryState& q, const Schema* schema);

// The SELECT of a count: COUNT(column) for a select of one column
// (COUNT(DISTINCT(column)) after Distinct), else count(*), without ORDER BY.
// A grouped query is counted as a subquery: SELECT count(*) FROM (SELECT
// ...) AS `count_table`.
Statement Count(const QueryState& q);

// The WHERE items joined by AND and OR, NOT before a negated one;
// parentheses around a compound condition when it is negated or not alone.
void AppendWhere(Statement& st, const std::vector<WhereItem>& items);

// The tail of a SELECT, UPDATE or DELETE: [ORDER BY ...] [LIMIT ?]
// [OFFSET ?]. An offset without a limit gets MySQL's "all rows" limit.
void AppendTail(Statement& st, const QueryState& q);

// The query's conditions as one condition (for another query's WHERE);
// compound when it joins several or is an OR branch.
Condition Conditions(const QueryState& q);

// The query as a parenthesised subquery: (SELECT ...).
Condition Subquery(const QueryState& q);

// The rows of an insert: for each record, one value per column in the
// order of the columns; an empty optional writes DEFAULT.
using InsertRows = std::vector<std::vector<std::optional<Value>>>;

// INSERT [modifier] INTO `table` (columns) VALUES (...),(...)
// [ON DUPLICATE KEY UPDATE ...] [RETURNING ...], for records of `schema`.
// On a conflict the query's OnConflict either keeps the row (`key`=`key`),
// updates every inserted column but the key from VALUES() and sets the
// automatic update time columns that were not inserted to `now`, or
// updates the named columns from VALUES().
Statement Insert(const QueryState& q, const Schema& schema,
                 const std::vector<const ColumnDescription*>& columns,
                 const InsertRows& rows,
                 const std::vector<std::string>& returning, DateTime now);

// UPDATE `table` [AS `alias`][,(subquery) AS `alias`...] SET `c`=?,...:
// the statement before its conditions, as an update refused for having
// none is printed.
Statement UpdateHead(const QueryState& q, const std::vector<Assignment>& set);
// The head, then [WHERE ...] and the tail.
Statement Update(const QueryState& q, const std::vector<Assignment>& set);

// DELETE FROM `table`: the statement before its conditions.
Statement DeleteHead(const QueryState& q);
// The head, then [WHERE ...] and the tail.
Statement Delete(const QueryState& q);

}  // namespace platform::orm::render
