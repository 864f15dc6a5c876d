// Written by scripts/gen-tables from config/schema.sql: do not edit.
#include "models/product_image.gen.hpp"

namespace models {

using namespace platform::orm;

const Schema& ProductImage::Describe() {
  static const Schema schema(
      ProductImage{}.TableName(),
      {
          Column("id", &ProductImage::ID,
                 kPrimaryKey | kAutoIncrement | kDatabaseDefault),
          Column("product_id", &ProductImage::ProductID),
          Column("image_url", &ProductImage::ImageURL),
          Column("is_main", &ProductImage::IsMain),
          Column("seq", &ProductImage::Seq, 0, Value(std::int64_t{100})),
          Column("status", &ProductImage::Status, 0, Value(std::int64_t{1})),
          Column("created_at", &ProductImage::CreatedAt, kDatabaseDefault),
          Column("updated_at", &ProductImage::UpdatedAt,
                 kDatabaseDefault | kAutoUpdateTime),
      });
  return schema;
}

}  // namespace models
