/*
 * Holds the non-trivial operations of a query under construction: which columns a write may touch,
 * how WHERE items and the first error accumulate, and when two states are equal. Nothing here
 * sends or checks a statement; the error simply travels with the state.
 */
#include "platform/orm/query_state.hpp"

#include <algorithm>
#include <utility>

namespace platform::orm {

bool QueryState::Writable(const std::string& column) const {
  // Empty select_names means no restriction rather than no columns. With select_names {a, b} and
  // omit {b}, only a is writable: c fails the first test and b the second, so Omit wins over
  // Select.
  if (!select_names.empty() &&
      std::find(select_names.begin(), select_names.end(), column) ==
          select_names.end()) {
    return false;
  }
  return std::find(omit.begin(), omit.end(), column) == omit.end();
}

void QueryState::KeepFirstError(const Error& err) {
  if (!error && err) error = err;
}

void QueryState::AndWhere(Condition condition) {
  where.push_back({WhereItem::kAnd, std::move(condition)});
}

// Lists the members by hand, so a field added to QueryState must be added here as well, or states
// that differ only in it compare equal. Schemas are compared by address, not by content.
bool operator==(const QueryState& a, const QueryState& b) {
  return a.schema == b.schema && a.table == b.table && a.alias == b.alias &&
         a.where == b.where && a.select == b.select &&
         a.select_names == b.select_names && a.distinct == b.distinct &&
         a.omit == b.omit && a.joins == b.joins && a.group == b.group &&
         a.having == b.having && a.order == b.order && a.limit == b.limit &&
         a.offset == b.offset && a.locking == b.locking &&
         a.on_conflict == b.on_conflict &&
         a.insert_modifier == b.insert_modifier && a.returning == b.returning &&
         a.attrs == b.attrs && a.assigns == b.assigns &&
         a.update_from == b.update_from && a.unscoped == b.unscoped &&
         a.error == b.error;
}

}  // namespace platform::orm
