#include "beans/product_bean.hpp"

#include <string_view>

namespace beans {
namespace {

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

bool IsValidBean(const ProductBean* bean) {
  if (bean == nullptr || bean->Name.empty()) return false;
  // The shop's own test goods carry these words in their titles. "test" is
  // matched byte for byte: "Test" is a real product name, "contest" is not
  // spared.
  if (Contains(bean->Name, "test") || Contains(bean->Name, "测试")) {
    return false;
  }
  // An empty path still counts as an entry.
  return !bean->ImageList.empty();
}

// The tables are never destroyed, so that a crawl thread still running
// while the process exits never reads a destroyed one.
const platform::json::Fields<GoodsID>& GoodsIDFields() {
  using platform::json::Fields;
  static const auto& fields =
      *new Fields<GoodsID>(Fields<GoodsID>().Text("id", &GoodsID::ID));
  return fields;
}

const platform::json::Fields<ProductBean>& ProductBeanFields() {
  using platform::json::Fields;
  static const auto& fields = *new Fields<ProductBean>(
      Fields<ProductBean>()
          .Text("id", &ProductBean::Source)
          .Text("title", &ProductBean::Name)
          .Text("goods_code", &ProductBean::Barcode)
          .Text("category", &ProductBean::Category)
          .Text("price", &ProductBean::Price)
          .Text("sub_title", &ProductBean::Keywords)
          .Text("thumb", &ProductBean::Thumb)
          .TextList("thumbs", &ProductBean::ImageList));
  return fields;
}

}  // namespace beans
