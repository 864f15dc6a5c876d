#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "beans/price.hpp"
#include "beans/test_goods.hpp"
#include "models/product.gen.hpp"
#include "models/product_image.gen.hpp"
#include "platform/error.hpp"
#include "platform/json/decode.hpp"

namespace beans {

// One goods item of a goods-list page.
struct GoodsID {
  std::string ID;  // JSON key id
};

// One crawled goods detail, as the back office's detail reply gives it.
// The caller of the parse that made it owns it.
//
// Read from a reply (ProductBeanFields), each text keeps at most its first
// kKeptTextBytes: more than any column holds, so a text that was cut is
// still too long for its column, and its insert fails as the whole one's
// would. Runs of separators in a long sub_title are written as one space as
// it is read, so the keywords kept are those of the whole text; ImageList
// holds no empty path (but for one, when there is nothing else, so that
// IsValidBean still sees the entry). The cut changes only what is kept:
// whether the title names test goods, and the price, are decided on the
// whole texts as they are read.
struct ProductBean {
  std::string Source;    // id: the shop's goods id
  std::string Name;      // title
  std::string Barcode;   // goods_code
  std::string Category;  // category
  std::string Price;     // price: a decimal number written as text
  std::string Keywords;  // sub_title, split into keywords on conversion
  std::string Thumb;     // thumb: path of the main picture
  std::vector<std::string> ImageList;  // thumbs: picture paths, shop's order

  // Read from a reply, what the whole title and price said, before Name
  // and Price were cut: whether the title names test goods, and the
  // price. A detail made in code has neither, and its texts are whole.
  TestGoodsWatch whole_title = {};
  PriceReader whole_price = {};

  // The records the catalogue stores for this detail: the product, not
  // stored yet (ID 0), and its pictures, the main one first, each with the
  // picture's address at the back office on `shop_host` (SHOP_HOST):
  // http://<shop_host>/data/attachment/ followed by the path as given. A
  // price that is not a plain decimal number is 0. The error is always
  // empty: nothing here can fail.
  std::tuple<models::Product, std::vector<models::ProductImage>,
             platform::Error>
  ConvProductModel(std::string_view shop_host) const;
};

// The most bytes of each text of a detail that reading a reply keeps.
inline constexpr std::size_t kKeptTextBytes = 4096;

// A text of a detail that is longer than its column: the JSON key it was
// read from, and the column's width in characters.
struct UnstorableText {
  std::string_view key;
  std::size_t width;
};

// A detail converted once into the records the catalogue stores, for every
// step that needs them: the product's store, and the pictures fetched ahead
// of it.
struct ProductRecords {
  models::Product product;
  std::vector<models::ProductImage> images;
  platform::Error error;  // the conversion's, which the store reports
};
ProductRecords ConvertProduct(const ProductBean& bean,
                              std::string_view shop_host);

// The first text of a converted `product` that the catalogue's columns
// cannot hold (the source key with its prefix, the main picture as its
// address, the keywords joined), by the detail's key it came from, if any:
// the product's insert will fail. For a detail read from a reply it answers
// as for the texts that were sent: one cut at kKeptTextBytes is longer than
// its column either way.
std::optional<UnstorableText> FindUnstorableText(
    const models::Product& product);

// Whether a crawled detail is worth storing: it exists, has a title that is
// no test item, and has at least one picture entry. An absent record
// (nullptr) is not valid.
bool IsValidBean(const ProductBean* bean);

// How the records are read from the shop's JSON. Built once, never changed.
const platform::json::Fields<GoodsID>& GoodsIDFields();
const platform::json::Fields<ProductBean>& ProductBeanFields();

}  // namespace beans
