// Written by scripts/gen-tables from config/schema.sql: do not edit.
#include "models/product.gen.hpp"

namespace models {

using namespace platform::orm;

const Schema& Product::Describe() {
  static const Schema schema(
      Product{}.TableName(),
      {
          Column("id", &Product::ID,
                 kPrimaryKey | kAutoIncrement | kDatabaseDefault),
          Column("name", &Product::Name),
          Column("barcode", &Product::Barcode),
          Column("category", &Product::Category),
          Column("price", &Product::Price, 0, Value(0.0)),
          Column("keywords", &Product::Keywords),
          Column("thumb", &Product::Thumb),
          Column("seq", &Product::Seq, 0, Value(std::int64_t{100})),
          Column("source", &Product::Source),
          Column("status", &Product::Status, 0, Value(std::int64_t{1})),
          Column("created_at", &Product::CreatedAt, kDatabaseDefault),
          Column("updated_at", &Product::UpdatedAt,
                 kDatabaseDefault | kAutoUpdateTime),
      });
  return schema;
}

}  // namespace models
