#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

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
// Read from a reply, it keeps what the catalogue can store and little
// more: a text is kept up to a few bytes past the most its column could
// hold (so that it still reads as too long), runs of separators in a long
// sub_title are written as one space (the keywords stay the same), and
// ImageList holds no empty path (but for one, when there is nothing else,
// so that IsValidBean still sees the entry).
struct ProductBean {
  std::string Source;    // id: the shop's goods id
  std::string Name;      // title
  std::string Barcode;   // goods_code
  std::string Category;  // category
  std::string Price;     // price: a decimal number written as text
  std::string Keywords;  // sub_title, split into keywords on conversion
  std::string Thumb;     // thumb: path of the main picture
  std::vector<std::string> ImageList;  // thumbs: picture paths, shop's order

  // The records the catalogue stores for this detail: the product, not
  // stored yet (ID 0), and its pictures, the main one first, each with the
  // picture's address at the back office (http://SHOP_HOST/data/attachment/
  // followed by the path as given). A price that is not a plain decimal
  // number is 0. The error is always empty: nothing here can fail.
  std::tuple<models::Product, std::vector<models::ProductImage>,
             platform::Error>
  ConvProductModel() const;
};

// A text of a detail that is longer than its column: the JSON key it was
// read from, and the column's width in characters.
struct UnstorableText {
  std::string_view key;
  std::size_t width;
};

// The first text of `bean` that the catalogue's columns cannot hold as the
// conversion would write it (the source key with its prefix, the main
// picture as its address, the keywords joined), if any.
std::optional<UnstorableText> FindUnstorableText(const ProductBean& bean);

// Whether a crawled detail is worth storing: it exists, has a title that is
// no test item, and has at least one picture entry. An absent record
// (nullptr) is not valid.
bool IsValidBean(const ProductBean* bean);

// How the records are read from the shop's JSON. Built once, never changed.
const platform::json::Fields<GoodsID>& GoodsIDFields();
const platform::json::Fields<ProductBean>& ProductBeanFields();

}  // namespace beans
