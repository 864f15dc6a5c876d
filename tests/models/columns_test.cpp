// The three places that name the catalogue's columns agree: the schema the
// operator runs, the records' descriptions the ORM reads and writes by, and
// the query layer's column handles. A column added, renamed or moved in one
// of them and not in the others fails here, before any statement is sent.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "mapper/gen.hpp"
#include "models/product.gen.hpp"
#include "models/product_image.gen.hpp"
#include "support/temp_dir.hpp"

namespace {

using Columns = std::vector<std::string>;

// Table -> its columns in order, as config/schema.sql creates them.
std::map<std::string, Columns> SchemaFileColumns() {
  const std::string text = test_support::ReadFile(
      std::string(CATALOG_SOURCE_DIR) + "/config/schema.sql");
  EXPECT_FALSE(text.empty()) << "config/schema.sql not read";
  static const std::regex kTable(R"(^CREATE TABLE IF NOT EXISTS `(\w+)` \()");
  static const std::regex kColumn(R"(^\s+`(\w+)` )");
  std::map<std::string, Columns> tables;
  Columns* current = nullptr;
  std::istringstream lines(text);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, kTable)) {
      current = &tables[m[1]];
    } else if (line.starts_with(")")) {
      current = nullptr;
    } else if (current && std::regex_search(line, m, kColumn)) {
      current->push_back(m[1]);
    }
  }
  return tables;
}

Columns Described(const platform::orm::Schema& schema) {
  Columns names;
  for (const auto& column : schema.columns()) names.push_back(column.name);
  return names;
}

// The names of `handles`, checking that each belongs to `table`.
Columns HandleNames(
    const std::string& table,
    std::initializer_list<const mapper::field::Column*> handles) {
  Columns names;
  for (const auto* handle : handles) {
    EXPECT_EQ(handle->table(), table) << handle->name();
    names.push_back(handle->name());
  }
  return names;
}

// Every described column has a handle of that name on the right table.
template <typename Accessor>
void ExpectFieldMapHas(const Accessor& accessor, const std::string& table,
                       const Columns& columns) {
  for (const auto& name : columns) {
    auto handle = accessor.GetFieldByName(name);
    ASSERT_TRUE(handle) << table << "." << name << " has no handle";
    EXPECT_EQ(handle->name(), name);
    EXPECT_EQ(handle->table(), table);
  }
  EXPECT_FALSE(accessor.GetFieldByName("no_such_column"));
}

TEST(Columns, SchemaModelsAndMapperNameTheSameColumnsInTheSameOrder) {
  const auto schema = SchemaFileColumns();
  const auto& product = models::Product::Describe();
  const auto& image = models::ProductImage::Describe();
  // Every table of the schema file has a record, and no record lacks one.
  Columns tables;
  for (const auto& [table, columns] : schema) tables.push_back(table);
  EXPECT_EQ(tables, (Columns{product.table(), image.table()}));

  const Columns product_columns =
      schema.count(product.table()) ? schema.at(product.table()) : Columns{};
  const Columns image_columns =
      schema.count(image.table()) ? schema.at(image.table()) : Columns{};
  EXPECT_EQ(Described(product), product_columns);
  EXPECT_EQ(Described(image), image_columns);

  // The accessors' handles in member order, which their field maps follow.
  // Building them needs no open handle.
  const mapper::Query q = mapper::Use(platform::orm::DB());
  const mapper::product& p = q.Product;
  EXPECT_EQ(HandleNames(product.table(),
                        {&p.ID, &p.Name, &p.Barcode, &p.Category, &p.Price,
                         &p.Keywords, &p.Thumb, &p.Seq, &p.Source, &p.Status,
                         &p.CreatedAt, &p.UpdatedAt}),
            product_columns);
  const mapper::productImage& i = q.ProductImage;
  EXPECT_EQ(HandleNames(image.table(),
                        {&i.ID, &i.ProductID, &i.ImageURL, &i.IsMain, &i.Seq,
                         &i.Status, &i.CreatedAt, &i.UpdatedAt}),
            image_columns);
  ExpectFieldMapHas(p, product.table(), product_columns);
  ExpectFieldMapHas(i, image.table(), image_columns);
}

}  // namespace
