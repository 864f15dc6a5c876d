// Written by scripts/gen-tables from config/schema.sql: do not edit.
#include "mapper/product.gen.hpp"

namespace mapper {

product newProduct(const orm::DB& db, std::span<const orm::Option> options) {
  product p(productDo::New(db, options));
  const std::string table = p.TableName();
  p.ALL = field::Asterisk(table);
  p.ID = field::Uint64(table, "id");
  p.Name = field::String(table, "name");
  p.Barcode = field::String(table, "barcode");
  p.Category = field::String(table, "category");
  p.Price = field::Float64(table, "price");
  p.Keywords = field::String(table, "keywords");
  p.Thumb = field::String(table, "thumb");
  p.Seq = field::Int32(table, "seq");
  p.Source = field::String(table, "source");
  p.Status = field::Int32(table, "status");
  p.CreatedAt = field::Time(table, "created_at");
  p.UpdatedAt = field::Time(table, "updated_at");
  p.fillFieldMap();
  return p;
}

void product::fillFieldMap() {
  fieldMap =
      MakeFieldMap({&ID, &Name, &Barcode, &Category, &Price, &Keywords, &Thumb,
                    &Seq, &Source, &Status, &CreatedAt, &UpdatedAt});
}

}  // namespace mapper
