// Written by scripts/gen-tables from config/schema.sql: do not edit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/orm/schema.hpp"
#include "platform/orm/value.hpp"

namespace models {

// One row of table product_image: one picture of a product. Seq and Status
// hold 0 until an insert writes their defaults (100 and 1) into them; ID,
// CreatedAt and UpdatedAt stay zero until the database assigns them.
//
// Not thread-safe: a record belongs to the store operation that made it.
struct ProductImage {
  std::uint64_t ID = 0;
  std::uint64_t ProductID = 0;
  std::string ImageURL;
  bool IsMain = false;
  std::int32_t Seq = 0;
  std::int32_t Status = 0;
  platform::orm::DateTime CreatedAt;
  platform::orm::DateTime UpdatedAt;

  // The widths of the text columns (config/schema.sql), in characters as
  // MySQL counts them in utf8mb4: one per character, whatever its bytes.
  // The insert refuses a longer text.
  static constexpr std::size_t kImageURLWidth = 512;

  std::string TableName() const { return "product_image"; }
  // The columns, their defaults and time stamps, for the ORM.
  static const platform::orm::Schema& Describe();
};

}  // namespace models
