// Written by scripts/gen-tables from config/schema.sql: do not edit.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "mapper/typed_do.hpp"
#include "models/product_image.gen.hpp"

namespace mapper {

// The query object of table product_image.
using productImageDo = TypedDo<models::ProductImage>;
// What it offers: see QueryObject.
template <typename D>
concept IProductImageDo = QueryObject<D, models::ProductImage>;

// The accessor of table product_image: its query object (every operation can
// be called on the accessor), then a handle for each column in member order.
//
// Thread-safe: never changed after newProductImage built it.
class productImage : public productImageDo {
 public:
  productImage() = default;

  field::Asterisk ALL;
  field::Uint64 ID;
  field::Uint64 ProductID;
  field::String ImageURL;
  field::Bool IsMain;
  field::Int32 Seq;
  field::Int32 Status;
  field::Time CreatedAt;
  field::Time UpdatedAt;

  // The column handle of column `name` ("id", "product_id", ...).
  std::optional<field::Column> GetFieldByName(std::string_view name) const {
    return FindField(fieldMap, name);
  }
  // Rebuilds the field map from the column handles.
  void fillFieldMap();

 private:
  friend productImage newProductImage(const orm::DB& db,
                                      std::span<const orm::Option> options);
  explicit productImage(productImageDo base)
      : productImageDo(std::move(base)) {}

  FieldMap fieldMap;
};

productImage newProductImage(const orm::DB& db,
                             std::span<const orm::Option> options = {});

static_assert(IProductImageDo<productImageDo>);
static_assert(IProductImageDo<productImage>);

}  // namespace mapper
