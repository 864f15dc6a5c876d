/*
 * Builds SQL text and its parameter list side by side from a query state. Each statement function
 * appends its clauses in the order SQL demands, using shared helpers for conditions, WHERE and the
 * tail. Since "?" placeholders are matched by position, a parameter must be pushed in the same
 * order as its placeholder is written; moving a clause means moving its parameters too. Count,
 * Conditions and Subquery reuse the same pieces to derive one query from another.
 */
#include "platform/orm/render.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace platform::orm::render {

namespace {

// MySQL has no OFFSET without LIMIT; this is its idiom for "all rows".
constexpr std::uint64_t kNoLimit = 18446744073709551615ull;

std::string JoinText(const std::vector<std::string>& parts,
                     std::string_view sep) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += sep;
    text += parts[i];
  }
  return text;
}

void AppendCondition(Statement& st, const Condition& c) {
  st.sql += c.sql;
  st.params.insert(st.params.end(), c.params.begin(), c.params.end());
}

std::string FromTable(const QueryState& q) {
  std::string from = QuoteName(q.table);
  if (!q.alias.empty()) from += " AS " + QuoteName(q.alias);
  return from;
}

std::string SelectList(const QueryState& q, const Schema* schema) {
  if (!q.select.empty()) return JoinText(q.select, ",");
  if (q.omit.empty() || schema == nullptr) return "*";
  std::vector<std::string> columns;
  for (const ColumnDescription& c : schema->columns()) {
    if (std::find(q.omit.begin(), q.omit.end(), c.name) != q.omit.end()) {
      continue;
    }
    // Qualified by the alias when there is one, because MySQL does not accept a table's own name
    // once FROM has aliased it.
    columns.push_back(ColumnRef(q.qualifier(), c.name));
  }
  return JoinText(columns, ",");
}

// " WHERE ..." when there are conditions, then the tail.
void AppendWhereAndTail(Statement& st, const QueryState& q) {
  if (!q.where.empty()) {
    st.sql += " WHERE ";
    AppendWhere(st, q.where);
  }
  AppendTail(st, q);
}

// What ON DUPLICATE KEY UPDATE sets, with the parameters that go with it.
std::vector<std::string> ConflictUpdates(
    const clause::OnConflict& on_conflict, const Schema& schema,
    const std::vector<const ColumnDescription*>& columns, DateTime now,
    std::vector<Value>& params) {
  std::vector<std::string> updates;
  const ColumnDescription* key = schema.primary_key();
  if (on_conflict.do_nothing && key != nullptr) {
    // Setting the key to itself makes the conflict an update that changes nothing: the existing
    // row stays and no duplicate error is raised. For a key named id the clause is `id`=`id`. It
    // is checked first, so it wins over update_all and do_updates.
    updates.push_back(QuoteName(key->name) + "=" + QuoteName(key->name));
    return updates;
  }
  if (!on_conflict.update_all) {
    for (const std::string& name : on_conflict.do_updates) {
      updates.push_back(QuoteName(name) + "=VALUES(" + QuoteName(name) + ")");
    }
    return updates;
  }
  for (const ColumnDescription* c : columns) {
    // The conflict may come from another unique index, in which case copying the inserted key
    // would change the identity of the existing row.
    if (c->Has(kPrimaryKey)) continue;
    updates.push_back(QuoteName(c->name) + "=VALUES(" + QuoteName(c->name) +
                      ")");
  }
  for (const ColumnDescription& c : schema.columns()) {
    // Columns are compared by address, so the pointers in columns must point into this schema's
    // own list. An inserted time column already got its VALUES() item in the loop above and must
    // not be set a second time.
    if (!c.Has(kAutoUpdateTime) ||
        std::find(columns.begin(), columns.end(), &c) != columns.end()) {
      continue;
    }
    updates.push_back(QuoteName(c.name) + "=?");
    // Insert passes its statement's own parameters here after the row values are in, which puts
    // this time behind them, just as its "?" follows the VALUES list.
    params.emplace_back(now);
  }
  return updates;
}

}  // namespace

std::string ColumnRef(std::string_view table, std::string_view column) {
  return QuoteName(table) + "." + QuoteName(column);
}

Condition KeyIn(std::string_view table, std::string_view key,
                std::vector<Value> keys) {
  const std::string ref = ColumnRef(table, key);
  if (keys.size() == 1) return Condition{ref + " = ?", std::move(keys)};
  Condition in;
  in.sql = ref + " IN (";
  // Three keys give "IN (?,?,?)". The keys are counted here before they are moved into the
  // condition below.
  for (size_t i = 0; i < keys.size(); ++i) in.sql += i == 0 ? "?" : ",?";
  in.sql += ")";
  in.params = std::move(keys);
  return in;
}

void AppendWhere(Statement& st, const std::vector<WhereItem>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    const WhereItem& item = items[i];
    // The kind of the first item adds no joiner, so a leading OR branch reads like a plain
    // condition.
    if (i > 0) st.sql += item.kind == WhereItem::kOr ? " OR " : " AND ";
    // AND binds tighter than OR in SQL. Items "a = 1" and the compound "b = 2 OR c = 3" give "a =
    // 1 AND (b = 2 OR c = 3)"; without parentheses, c = 3 alone would match. NOT needs them even
    // for a single item, as it would otherwise negate just the first part.
    bool parens = item.condition.compound &&
                  (item.kind == WhereItem::kNot || items.size() > 1);
    if (item.kind == WhereItem::kNot) st.sql += "NOT ";
    if (parens) st.sql += "(";
    AppendCondition(st, item.condition);
    if (parens) st.sql += ")";
  }
}

void AppendTail(Statement& st, const QueryState& q) {
  if (!q.order.empty()) {
    std::vector<std::string> items;
    for (const OrderBy& o : q.order) items.push_back(o.sql);
    st.sql += " ORDER BY " + JoinText(items, ",");
  }
  // Limit goes before offset in both text and parameters. An offset of 20 with no limit yields
  // "LIMIT ? OFFSET ?" with 18446744073709551615 and 20.
  if (q.limit) {
    st.sql += " LIMIT ?";
    st.params.emplace_back(static_cast<std::int64_t>(*q.limit));
  } else if (q.offset) {
    st.sql += " LIMIT ?";
    st.params.emplace_back(kNoLimit);
  }
  if (q.offset) {
    st.sql += " OFFSET ?";
    st.params.emplace_back(static_cast<std::int64_t>(*q.offset));
  }
}

// Parameters end up in the order of joins, WHERE, HAVING, limit and offset, following the text.
Statement Select(const QueryState& q, const Schema* schema) {
  Statement st;
  st.sql = "SELECT ";
  if (q.distinct) st.sql += "DISTINCT ";
  st.sql += SelectList(q, schema);
  st.sql += " FROM " + FromTable(q);
  for (const JoinItem& j : q.joins) {
    st.sql += " " + j.kind + " JOIN " + QuoteName(j.table);
    if (!j.on.sql.empty()) {
      st.sql += " ON ";
      AppendCondition(st, j.on);
    }
  }
  if (!q.where.empty()) {
    st.sql += " WHERE ";
    AppendWhere(st, q.where);
  }
  if (!q.group.empty()) st.sql += " GROUP BY " + JoinText(q.group, ",");
  if (!q.having.empty()) {
    st.sql += " HAVING ";
    AppendCondition(st, JoinConditions(q.having));
  }
  AppendTail(st, q);
  if (q.locking) {
    st.sql += " FOR " + q.locking->strength;
    if (!q.locking->options.empty()) st.sql += " " + q.locking->options;
  }
  return st;
}

Statement Count(const QueryState& q) {
  // With GROUP BY, a plain count(*) would answer one number per group. Wrapping the grouped query
  // counts its result rows instead, so 10 rows in 3 groups give 3.
  if (!q.group.empty()) {
    Statement inner = Select(q, q.schema);
    return Statement{
        "SELECT count(*) FROM (" + inner.sql + ") AS `count_table`",
        std::move(inner.params)};
  }
  // Works on a copy, leaving the caller's query usable for fetching the rows afterwards.
  QueryState counted = q;
  // Order does not change a count; dropping it spares the server a sort.
  counted.order.clear();
  std::string expr = "count(*)";
  if (q.select.size() == 1) {
    expr = q.distinct ? "COUNT(DISTINCT(" + q.select[0] + "))"
                      : "COUNT(" + q.select[0] + ")";
  }
  // The count takes the place of the select list. For one distinct column, DISTINCT has already
  // moved inside COUNT, where it affects the values counted; in front of the single result row it
  // would do nothing.
  counted.select = {expr};
  counted.distinct = false;
  return Select(counted, q.schema);
}

Condition Conditions(const QueryState& q) {
  Statement st;
  AppendWhere(st, q.where);
  Condition c{std::move(st.sql), std::move(st.params), q.error};
  // A lone compound item was written without parentheses, as it stood alone. The flag has to be
  // passed on so that the query taking this condition in can add them.
  c.compound = q.where.size() > 1 ||
               (q.where.size() == 1 && (q.where[0].condition.compound ||
                                        q.where[0].kind == WhereItem::kOr));
  return c;
}

Condition Subquery(const QueryState& q) {
  Statement st = Select(q, q.schema);
  // The query's error goes along with the text, so a failure in the inner query is not lost when
  // it becomes part of another.
  return Condition{"(" + st.sql + ")", std::move(st.params), q.error};
}

Statement Insert(const QueryState& q, const Schema& schema,
                 const std::vector<const ColumnDescription*>& columns,
                 const InsertRows& rows,
                 const std::vector<std::string>& returning, DateTime now) {
  Statement st;
  st.sql = "INSERT ";
  if (!q.insert_modifier.empty()) st.sql += q.insert_modifier + " ";
  std::vector<std::string> names;
  for (const ColumnDescription* c : columns)
    names.push_back(QuoteName(c->name));
  st.sql += "INTO " + QuoteName(schema.table()) + " (" + JoinText(names, ",") +
            ") VALUES ";
  for (size_t i = 0; i < rows.size(); ++i) {
    st.sql += i == 0 ? "(" : ",(";
    for (size_t j = 0; j < rows[i].size(); ++j) {
      if (j > 0) st.sql += ",";
      if (!rows[i][j]) {
        // DEFAULT is a keyword and takes no parameter: a row of 5 and an empty optional becomes
        // "(?,DEFAULT)" with just the 5 pushed.
        st.sql += "DEFAULT";
        continue;
      }
      st.sql += "?";
      st.params.push_back(*rows[i][j]);
    }
    st.sql += ")";
  }
  if (q.on_conflict) {
    std::vector<std::string> updates =
        ConflictUpdates(*q.on_conflict, schema, columns, now, st.params);
    // With nothing to update the clause is left out, and a duplicate key fails as in a plain
    // insert.
    if (!updates.empty()) {
      st.sql += " ON DUPLICATE KEY UPDATE " + JoinText(updates, ",");
    }
  }
  if (!returning.empty()) {
    std::vector<std::string> quoted;
    for (const std::string& name : returning) quoted.push_back(QuoteName(name));
    st.sql += " RETURNING " + JoinText(quoted, ",");
  }
  return st;
}

Statement UpdateHead(const QueryState& q, const std::vector<Assignment>& set) {
  Statement st;
  st.sql = "UPDATE " + FromTable(q);
  // The subqueries stand before SET in the text, so their parameters must precede the assigned
  // values.
  for (const Condition& from : q.update_from) {
    st.sql += ",";
    AppendCondition(st, from);
  }
  st.sql += " SET ";
  for (size_t i = 0; i < set.size(); ++i) {
    if (i > 0) st.sql += ",";
    st.sql += QuoteName(set[i].column) + "=?";
    st.params.push_back(set[i].value);
  }
  return st;
}

Statement Update(const QueryState& q, const std::vector<Assignment>& set) {
  Statement st = UpdateHead(q, set);
  AppendWhereAndTail(st, q);
  return st;
}

Statement DeleteHead(const QueryState& q) {
  return Statement{"DELETE FROM " + QuoteName(q.table), {}};
}

Statement Delete(const QueryState& q) {
  Statement st = DeleteHead(q);
  AppendWhereAndTail(st, q);
  return st;
}

}  // namespace platform::orm::render
