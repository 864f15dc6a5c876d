// Written by scripts/gen-tables from config/schema.sql: do not edit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/orm/schema.hpp"
#include "platform/orm/value.hpp"

namespace models {

// One row of table product: an imported goods item. Seq and Status hold 0
// until an insert writes their defaults (100 and 1) into them; ID, CreatedAt
// and UpdatedAt stay zero until the database assigns them.
//
// Not thread-safe: a record belongs to the store operation that made it.
struct Product {
  std::uint64_t ID = 0;
  std::string Name;
  std::string Barcode;
  std::string Category;
  double Price = 0;
  std::string Keywords;
  std::string Thumb;
  std::int32_t Seq = 0;
  std::string Source;
  std::int32_t Status = 0;
  platform::orm::DateTime CreatedAt;
  platform::orm::DateTime UpdatedAt;

  // The widths of the text columns (config/schema.sql), in characters as
  // MySQL counts them in utf8mb4: one per character, whatever its bytes.
  // The insert refuses a longer text.
  static constexpr std::size_t kNameWidth = 255;
  static constexpr std::size_t kBarcodeWidth = 64;
  static constexpr std::size_t kCategoryWidth = 64;
  static constexpr std::size_t kKeywordsWidth = 255;
  static constexpr std::size_t kThumbWidth = 512;
  static constexpr std::size_t kSourceWidth = 45;

  std::string TableName() const { return "product"; }
  // The columns, their defaults and time stamps, for the ORM.
  static const platform::orm::Schema& Describe();
};

}  // namespace models
