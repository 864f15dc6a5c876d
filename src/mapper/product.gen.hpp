// Written by scripts/gen-tables from config/schema.sql: do not edit.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "mapper/typed_do.hpp"
#include "models/product.gen.hpp"

namespace mapper {

// The query object of table product.
using productDo = TypedDo<models::Product>;
// What it offers: see QueryObject.
template <typename D>
concept IProductDo = QueryObject<D, models::Product>;

// The accessor of table product: its query object (every operation can be
// called on the accessor), then a handle for each column in member order.
//
// Thread-safe: never changed after newProduct built it.
class product : public productDo {
 public:
  product() = default;

  field::Asterisk ALL;
  field::Uint64 ID;
  field::String Name;
  field::String Barcode;
  field::String Category;
  field::Float64 Price;
  field::String Keywords;
  field::String Thumb;
  field::Int32 Seq;
  field::String Source;
  field::Int32 Status;
  field::Time CreatedAt;
  field::Time UpdatedAt;

  // The column handle of column `name` ("id", "name", ...).
  std::optional<field::Column> GetFieldByName(std::string_view name) const {
    return FindField(fieldMap, name);
  }
  // Rebuilds the field map from the column handles.
  void fillFieldMap();

 private:
  friend product newProduct(const orm::DB& db,
                            std::span<const orm::Option> options);
  explicit product(productDo base) : productDo(std::move(base)) {}

  FieldMap fieldMap;
};

product newProduct(const orm::DB& db,
                   std::span<const orm::Option> options = {});

static_assert(IProductDo<productDo>);
static_assert(IProductDo<product>);

}  // namespace mapper
