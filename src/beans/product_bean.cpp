#include "beans/product_bean.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>

#include "beans/shop_host.hpp"
#include "platform/text/text.hpp"
#include "util/tags.hpp"

namespace beans {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Skips the ASCII digits at `i`; how many there were.
size_t SkipDigits(std::string_view text, size_t& i) {
  size_t start = i;
  while (i < text.size() && IsDigit(text[i])) ++i;
  return i - start;
}

// Whether the whole of `text` is a decimal number: an optional sign,
// digits with an optional fraction (or a fraction alone), and an optional
// exponent. No blanks, no "NaN" or "Inf", no hexadecimal form: the price
// column refuses what those would give.
bool IsDecimalNumber(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = SkipDigits(text, i);
  if (i < text.size() && text[i] == '.') {
    ++i;
    digits += SkipDigits(text, i);
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (SkipDigits(text, i) == 0) return false;
  }
  return i == text.size();
}

// The price a detail's text stands for: 0 unless the text is a decimal
// number within the range of a double.
double ParsePrice(std::string_view text) {
  if (!IsDecimalNumber(text)) return 0;
  // from_chars takes no "+", and reads the same in every locale.
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(),
                                   value, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  // "-0" is still no price.
  return value == 0 ? 0 : value;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

constexpr std::string_view kSourcePrefix = "tarvel_";

// Pictures come from the back office's attachment store over plain http,
// though its interface is https.
std::string AttachmentBase() {
  return "http://" + ShopHost() + "/data/attachment/";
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
ProductBean::ConvProductModel() const {
  const std::string base = AttachmentBase();
  models::Product product;
  product.Source = std::string(kSourcePrefix) + Source;
  product.Name = Name;
  product.Barcode = Barcode;
  product.Category = Category;
  product.Price = ParsePrice(Price);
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

std::optional<UnstorableText> FindUnstorableText(const ProductBean& bean) {
  using platform::text::Utf8Characters;
  using P = models::Product;
  if (kSourcePrefix.size() + Utf8Characters(bean.Source) > P::kSourceWidth) {
    return UnstorableText{"id", P::kSourceWidth};
  }
  if (Utf8Characters(bean.Name) > P::kNameWidth) {
    return UnstorableText{"title", P::kNameWidth};
  }
  if (Utf8Characters(bean.Barcode) > P::kBarcodeWidth) {
    return UnstorableText{"goods_code", P::kBarcodeWidth};
  }
  if (Utf8Characters(bean.Category) > P::kCategoryWidth) {
    return UnstorableText{"category", P::kCategoryWidth};
  }
  if (Utf8Characters(util::SplitTags2(bean.Keywords)) > P::kKeywordsWidth) {
    return UnstorableText{"sub_title", P::kKeywordsWidth};
  }
  if (!bean.Thumb.empty() &&
      Utf8Characters(AttachmentBase()) + Utf8Characters(bean.Thumb) >
          P::kThumbWidth) {
    return UnstorableText{"thumb", P::kThumbWidth};
  }
  return std::nullopt;
}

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
          .Text("id", &ProductBean::Source, KeptText())
          .Text("title", &ProductBean::Name, KeptText())
          .Text("goods_code", &ProductBean::Barcode, KeptText())
          .Text("category", &ProductBean::Category, KeptText())
          .Text("price", &ProductBean::Price, KeptText())
          .Text("sub_title", &ProductBean::Keywords, KeptKeywords())
          .Text("thumb", &ProductBean::Thumb, KeptText())
          .TextList("thumbs", &ProductBean::ImageList, /*drop_empty=*/true));
  return fields;
}

}  // namespace beans
