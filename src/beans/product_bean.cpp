#include "beans/product_bean.hpp"

#include <algorithm>
#include <string_view>

#include "beans/price.hpp"
#include "beans/test_goods.hpp"
#include "platform/text/text.hpp"
#include "util/tags.hpp"

namespace beans {
namespace {

constexpr std::string_view kSourcePrefix = "tarvel_";

// Pictures come from the back office's attachment store over plain http,
// though its interface is https.
std::string AttachmentBase(std::string_view shop_host) {
  return "http://" + std::string(shop_host) + "/data/attachment/";
}

// A detail is kept until the import stores it, so it keeps of each text
// what that can use, not what the back office sent. A text cut at a
// character keeps at least kKeptTextBytes - 3 bytes, and so more than a
// quarter of that in characters (a character takes at most four bytes):
// more than the widest column, so that a text that was cut still does not
// fit, whatever its column. The SQL trace prints only the first KiB of a
// value, which the cut leaves alone.
static_assert(
    (kKeptTextBytes - 3) / 4 >
    std::max({models::Product::kNameWidth, models::Product::kBarcodeWidth,
              models::Product::kCategoryWidth, models::Product::kKeywordsWidth,
              models::Product::kThumbWidth, models::Product::kSourceWidth}));
platform::json::TextLimit KeptText() { return {.max_bytes = kKeptTextBytes}; }

// The sub_title is stored as its keywords joined, so runs of separators
// shrink to one space as it grows: the keywords kept are those of the
// whole text, not of its first bytes, as long as they fit in
// kKeptTextBytes, and do not fit in their column when they do not. (The
// conversion drops at most a leading and a trailing space.)
platform::json::TextLimit KeptKeywords() {
  return {.max_bytes = kKeptTextBytes, .compact = util::CollapseSeparators};
}

}  // namespace

std::tuple<models::Product, std::vector<models::ProductImage>, platform::Error>
ProductBean::ConvProductModel(std::string_view shop_host) const {
  const std::string base = AttachmentBase(shop_host);
  models::Product product;
  product.Source = std::string(kSourcePrefix) + Source;
  product.Name = Name;
  product.Barcode = Barcode;
  product.Category = Category;
  // Read from a reply, the price was decided on the whole text, of which
  // Price keeps the first kKeptTextBytes.
  product.Price = whole_price.begun() ? whole_price.Value() : ParsePrice(Price);
  product.Keywords = util::SplitTags2(Keywords);
  if (!Thumb.empty()) product.Thumb = base + Thumb;

  std::vector<models::ProductImage> images;
  auto add = [&](std::string url, bool is_main) {
    models::ProductImage image;
    image.ProductID = product.ID;
    image.ImageURL = std::move(url);
    image.IsMain = is_main;
    images.push_back(std::move(image));
  };
  if (!product.Thumb.empty()) add(product.Thumb, true);
  for (const std::string& path : ImageList) {
    if (!path.empty()) add(base + path, false);
  }
  return {std::move(product), std::move(images), platform::Error()};
}

ProductRecords ConvertProduct(const ProductBean& bean,
                              std::string_view shop_host) {
  ProductRecords records;
  std::tie(records.product, records.images, records.error) =
      bean.ConvProductModel(shop_host);
  return records;
}

std::optional<UnstorableText> FindUnstorableText(
    const models::Product& product) {
  using platform::text::Utf8Characters;
  using P = models::Product;
  const struct {
    const std::string& text;
    std::string_view key;
    std::size_t width;
  } texts[] = {
      {product.Source, "id", P::kSourceWidth},
      {product.Name, "title", P::kNameWidth},
      {product.Barcode, "goods_code", P::kBarcodeWidth},
      {product.Category, "category", P::kCategoryWidth},
      {product.Keywords, "sub_title", P::kKeywordsWidth},
      {product.Thumb, "thumb", P::kThumbWidth},
  };
  for (const auto& t : texts) {
    if (Utf8Characters(t.text) > t.width) {
      return UnstorableText{t.key, t.width};
    }
  }
  return std::nullopt;
}

bool IsValidBean(const ProductBean* bean) {
  if (bean == nullptr || bean->Name.empty()) return false;
  // Read from a reply, the title was judged on its whole text, of which
  // Name keeps the first kKeptTextBytes: a word past the cut counts too.
  const bool test_goods = bean->whole_title.begun()
                              ? bean->whole_title.found()
                              : NamesTestGoods(bean->Name);
  if (test_goods) return false;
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
          .Text("id", &ProductBean::Source, KeptText())
          .Text("title", &ProductBean::Name, KeptText(),
                &ProductBean::whole_title)
          .Text("goods_code", &ProductBean::Barcode, KeptText())
          .Text("category", &ProductBean::Category, KeptText())
          .Text("price", &ProductBean::Price, KeptText(),
                &ProductBean::whole_price)
          .Text("sub_title", &ProductBean::Keywords, KeptKeywords())
          .Text("thumb", &ProductBean::Thumb, KeptText())
          .TextList("thumbs", &ProductBean::ImageList, /*drop_empty=*/true));
  return fields;
}

}  // namespace beans
