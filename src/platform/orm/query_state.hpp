#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/orm/field.hpp"
#include "platform/orm/schema.hpp"

namespace platform::orm {

// Extra clauses a query can carry (Clauses).
namespace clause {
// SELECT ... FOR UPDATE / FOR SHARE, optionally NOWAIT or SKIP LOCKED.
struct Locking {
  std::string strength = "UPDATE";
  std::string options;
  friend bool operator==(const Locking&, const Locking&) = default;
};
// What an insert does when the key exists: nothing, update every inserted
// column, or update the named ones.
struct OnConflict {
  bool do_nothing = false;
  bool update_all = false;
  std::vector<std::string> do_updates;
  friend bool operator==(const OnConflict&, const OnConflict&) = default;
};
// INSERT IGNORE and the like.
struct Insert {
  std::string modifier;
};
// Marks a statement for the read or the write side of a read/write
// splitting router. No router is installed, so it changes nothing.
struct ReadWrite {
  bool write = false;
};
}  // namespace clause
using Clause = std::variant<clause::Locking, clause::OnConflict, clause::Insert,
                            clause::ReadWrite>;

// One item of a WHERE clause: a condition joined to the ones before it by
// AND, a branch joined by OR, or a negated condition joined by AND.
struct WhereItem {
  enum Kind { kAnd, kOr, kNot } kind = kAnd;
  Condition condition;
  friend bool operator==(const WhereItem&, const WhereItem&) = default;
};

// One JOIN of a SELECT: "INNER", "LEFT" or "RIGHT", the table and the ON
// condition (empty for none).
struct JoinItem {
  std::string kind;
  std::string table;
  Condition on;
  friend bool operator==(const JoinItem&, const JoinItem&) = default;
};

// Everything a query object has built so far apart from the handle it runs
// on: the record kind and table, every clause, and the first failure its
// conditions carried. The builders of Dao change it on their own copy
// only; the renderer (render.hpp) turns it into statement text.
//
// Thread-safe: a plain value.
struct QueryState {
  // The name a column reference of this query is qualified with: the
  // alias given by As, or else the table.
  const std::string& qualifier() const { return alias.empty() ? table : alias; }
  // Whether an insert or an update may write `column`: Select, when given,
  // names the columns it may write, and Omit the ones it may not.
  bool Writable(const std::string& column) const;
  // Makes `err` the failure of the query unless it carries one already.
  void KeepFirstError(const Error& err);
  // Adds `condition` to the WHERE clause, joined by AND.
  void AndWhere(Condition condition);

  friend bool operator==(const QueryState& a, const QueryState& b);

  const Schema* schema = nullptr;  // the record kind; null before Model
  std::string table;
  std::string alias;
  std::vector<WhereItem> where;
  std::vector<std::string> select;        // column references
  std::vector<std::string> select_names;  // their bare names, for writes
  bool distinct = false;
  std::vector<std::string> omit;  // bare names
  std::vector<JoinItem> joins;
  std::vector<std::string> group;  // column references
  std::vector<Condition> having;
  std::vector<OrderBy> order;
  std::optional<int> limit;
  std::optional<int> offset;
  std::optional<clause::Locking> locking;
  std::optional<clause::OnConflict> on_conflict;
  std::string insert_modifier;
  std::vector<std::string> returning;  // bare names
  std::vector<Assignment> attrs;
  std::vector<Assignment> assigns;
  std::vector<Condition> update_from;  // (subquery) AS `alias`
  bool unscoped = false;
  // A query that carries a failure sends nothing and answers with it.
  Error error;
};

}  // namespace platform::orm
