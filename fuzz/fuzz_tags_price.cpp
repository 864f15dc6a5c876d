// Keyword splitting (SplitTags, SplitTags2) and the price reading of a
// detail, through ConvProductModel.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "beans/product_bean.hpp"
#include "check.hpp"
#include "util/tags.hpp"

namespace {

// The length of the well-formed UTF-8 sequence at `i`, and its code point;
// 1 and no code point (-1) for a byte that starts none.
size_t Decode(std::string_view text, size_t i, long& cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  // Tries the shortest length first; no proper prefix of a multi-byte sequence is valid by itself,
  // so the first match is one whole character. For E3 80 80, lengths 1 and 2 fail and 3 passes: v
  // goes 3, 0xC0, 0x3000, the ideographic space.
  for (size_t len = 1; len <= 4 && i + len <= text.size(); ++len) {
    if (fuzz::IsValidUtf8(text.substr(i, len))) {
      unsigned c = byte(i);
      long v = len == 1   ? c
               : len == 2 ? (c & 0x1F)
               : len == 3 ? (c & 0x0F)
                          : (c & 0x07);
      for (size_t k = 1; k < len; ++k) v = (v << 6) | (byte(i + k) & 0x3F);
      cp = v;
      return len;
    }
  }
  // No separator has the value -1, so a malformed byte counts as keyword content and must survive
  // the split.
  cp = -1;
  return 1;
}

// Unicode white space plus the fullwidth comma U+FF0C. The ASCII comma is not in the set, so "a,b"
// stays one keyword.
bool IsSeparator(long cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000 ||
         cp == 0xFF0C;
}

// `text` without its separators.
std::string WithoutSeparators(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    long cp;
    size_t len = Decode(text, i, cp);
    if (!IsSeparator(cp)) out += text.substr(i, len);
    i += len;
  }
  return out;
}

void CheckTags(std::string_view text) {
  const std::vector<std::string> tags = util::SplitTags(text);
  std::string joined, concatenated;
  size_t from = 0;
  for (const std::string& tag : tags) {
    fuzz::Check(!tag.empty(), "an empty keyword");
    fuzz::Check(WithoutSeparators(tag) == tag, "a keyword holds a separator");
    // Searching from the end of the previous keyword enforces order and forbids overlap: in "a a"
    // the first is found at 0, the second at 2.
    size_t at = text.find(tag, from);
    fuzz::Check(at != std::string_view::npos, "a keyword is not in the text");
    from = at + tag.size();
    if (!joined.empty()) joined += ',';
    joined += tag;
    concatenated += tag;
  }
  fuzz::Check(concatenated == WithoutSeparators(text),
              "the keywords lost or gained bytes");
  fuzz::Check(util::SplitTags2(text) == joined,
              "SplitTags2 is not the keywords joined by ','");
}

bool IsPriceChar(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' ||
         c == 'e' || c == 'E';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  FuzzedDataProvider in(data, size);
  beans::ProductBean bean;
  // Source and name are fixed and non-empty; only price and keywords vary, and the conversion must
  // succeed whatever they hold.
  bean.Source = "1";
  bean.Name = "n";
  bean.Price = in.ConsumeRandomLengthString(400);
  bean.Keywords = in.ConsumeRemainingBytesAsString();

  CheckTags(bean.Keywords);
  CheckTags(bean.Price);

  auto [product, images, err] = bean.ConvProductModel();
  fuzz::Check(!err, "ConvProductModel failed");
  fuzz::Check(product.Keywords == util::SplitTags2(bean.Keywords),
              "the product's keywords are not SplitTags2 of sub_title");
  const double price = product.Price;
  fuzz::Check(std::isfinite(price), "a price that is not finite");
  // -0 compares equal to 0, so the sign bit has to be tested separately.
  fuzz::Check(price != 0 || !std::signbit(price), "a price of -0");
  // The rule runs one way: an empty text, or one with any other character, such as "12a" or "inf",
  // must give 0, while a text of price characters only may give any finite price.
  bool plain = !bean.Price.empty();
  for (char c : bean.Price) plain = plain && IsPriceChar(c);
  fuzz::Check(plain || price == 0, "a price read from a non-decimal text");
  return 0;
}
