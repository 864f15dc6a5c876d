#pragma once

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/orm/value.hpp"

namespace platform::orm {

// What the ORM must know of a column beyond its name.
enum ColumnFlag : unsigned {
  kPrimaryKey = 1u << 0,
  kAutoIncrement = 1u << 1,
  // The table fills the column from its own default: an insert leaves the
  // column out while the record holds zero there, and reads it back where
  // the server can return it (INSERT ... RETURNING).
  kDatabaseDefault = 1u << 2,
  // Updates that do not set the column themselves set it to the current
  // time.
  kAutoUpdateTime = 1u << 3,
  // Inserts of a record holding zero there write the current time.
  kAutoCreateTime = 1u << 4,
};

// One column of a record: its name, flags, the default the service knows
// as a value (written instead of a zero, and put back into the record), and
// access to the member that holds it.
struct ColumnDescription {
  std::string name;
  unsigned flags = 0;
  std::optional<Value> known_default;
  std::function<Value(const void* record)> get;
  std::function<Error(void* record, const Value& value)> set;

  bool Has(unsigned flag) const { return (flags & flag) != 0; }
};

// The description of a record kind: its table and its columns in member
// order. The ORM knows records only through it.
//
// Thread-safe: immutable after construction.
class Schema {
 public:
  Schema(std::string table, std::vector<ColumnDescription> columns);

  const std::string& table() const { return table_; }
  const std::vector<ColumnDescription>& columns() const { return columns_; }
  const ColumnDescription* Find(std::string_view name) const;
  // The primary key column, or nullptr.
  const ColumnDescription* primary_key() const { return primary_key_; }

  // Why the description cannot be used, or empty.
  Error Check() const;

 private:
  std::string table_;
  std::vector<ColumnDescription> columns_;
  const ColumnDescription* primary_key_ = nullptr;
};

// Describes the column `name` held by `member`.
template <typename Record, typename Member>
ColumnDescription Column(std::string name, Member Record::*member,
                         unsigned flags = 0,
                         std::optional<Value> known_default = std::nullopt) {
  return ColumnDescription{
      std::move(name), flags, std::move(known_default),
      [member](const void* r) {
        return ToValue(static_cast<const Record*>(r)->*member);
      },
      [member](void* r, const Value& v) {
        return FromValue(v, static_cast<Record*>(r)->*member);
      }};
}

// A record kind the ORM can read and write: it describes itself.
template <typename T>
concept Described = std::default_initializable<T> && requires {
  { T::Describe() } -> std::same_as<const Schema&>;
};

}  // namespace platform::orm
