// Written by scripts/gen-tables from config/schema.sql: do not edit.
#include "mapper/product_image.gen.hpp"

namespace mapper {

productImage newProductImage(const orm::DB& db,
                             std::span<const orm::Option> options) {
  productImage p(productImageDo::New(db, options));
  const std::string table = p.TableName();
  p.ALL = field::Asterisk(table);
  p.ID = field::Uint64(table, "id");
  p.ProductID = field::Uint64(table, "product_id");
  p.ImageURL = field::String(table, "image_url");
  p.IsMain = field::Bool(table, "is_main");
  p.Seq = field::Int32(table, "seq");
  p.Status = field::Int32(table, "status");
  p.CreatedAt = field::Time(table, "created_at");
  p.UpdatedAt = field::Time(table, "updated_at");
  p.fillFieldMap();
  return p;
}

void productImage::fillFieldMap() {
  fieldMap = MakeFieldMap({&ID, &ProductID, &ImageURL, &IsMain, &Seq, &Status,
                           &CreatedAt, &UpdatedAt});
}

}  // namespace mapper
