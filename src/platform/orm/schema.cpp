/*
 * Builds the lookup side of a record description and checks that it is usable. The constructor
 * accepts anything; Check is the separate step that reports a bad description, so it belongs
 * before the schema is used.
 */
#include "platform/orm/schema.hpp"

#include <set>

namespace platform::orm {

Schema::Schema(std::string table, std::vector<ColumnDescription> columns)
    : table_(std::move(table)), columns_(std::move(columns)) {
  for (const ColumnDescription& c : columns_) {
    // Points into columns_, so that vector must not change afterwards. The first key column wins;
    // Check rejects a second.
    if (c.Has(kPrimaryKey) && primary_key_ == nullptr) primary_key_ = &c;
  }
}

const ColumnDescription* Schema::Find(std::string_view name) const {
  for (const ColumnDescription& c : columns_) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

Error Schema::Check() const {
  if (table_.empty()) return Error("the record names no table");
  if (columns_.empty()) return Error("the record describes no column");
  std::set<std::string_view> seen;
  int keys = 0;
  for (const ColumnDescription& c : columns_) {
    if (c.name.empty()) return Error("a column has no name");
    // The insert reports false for a name already seen. The set holds views into columns_, which
    // outlives it.
    if (!seen.insert(c.name).second) {
      return Error("column " + c.name + " is described twice");
    }
    if (!c.get || !c.set) {
      return Error("column " + c.name + " has no member access");
    }
    if (c.Has(kPrimaryKey)) ++keys;
  }
  // Having no key is accepted, leaving primary_key() null, so its users must allow for that.
  if (keys > 1) return Error("more than one primary key column");
  return {};
}

}  // namespace platform::orm
