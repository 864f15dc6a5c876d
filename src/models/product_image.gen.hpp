#pragma once

#include <cstdint>
#include <string>

#include "platform/orm/schema.hpp"
#include "platform/orm/value.hpp"

namespace models {

// One row of table product_image: one picture of a product. Seq and Status
// hold 0 until an insert writes their defaults (100 and 1) into them.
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

  std::string TableName() const { return "product_image"; }
  // The columns, their defaults and time stamps, for the ORM.
  static const platform::orm::Schema& Describe();
};

}  // namespace models
