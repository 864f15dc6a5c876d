#include "services/existence.hpp"

#include <string>

namespace services {

using platform::Error;

std::pair<bool, Error> ProductExists(const mapper::Query& q,
                                     const models::Product* product) {
  if (product == nullptr) return {false, {}};
  const mapper::product& p = q.Product;
  auto query = p.Select(p.ID);
  if (!product->Source.empty())
    query = query.Where(p.Source.Eq(product->Source));
  if (!product->Barcode.empty()) {
    query = query.Where(p.Barcode.Eq(product->Barcode));
  }
  if (!product->Name.empty()) query = query.Where(p.Name.Eq(product->Name));
  auto [count, err] = query.Count();
  if (err) return {false, err};
  return {count > 0, {}};
}

std::pair<bool, Error> PictureExists(const mapper::Query& q, std::uint64_t id,
                                     std::string_view image_url) {
  if (id == 0 || image_url.empty()) return {false, {}};
  const mapper::productImage& pi = q.ProductImage;
  auto [count, err] =
      pi.Select(pi.ID)
          .Where(pi.ProductID.Eq(id), pi.ImageURL.Eq(std::string(image_url)))
          .Count();
  if (err) return {false, err};
  return {count > 0, {}};
}

namespace {

// WEIGHT_STRING of `text` (SQL) at the collation's first level.
std::string Weights(const SourceCollation& c, std::string_view text) {
  return "WEIGHT_STRING(CONVERT(" + std::string(text) + " USING " + c.charset +
         ") COLLATE " + c.collation + " LEVEL 1)";
}

bool IsPlain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

char Folded(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

std::string_view WithoutTrailingSpaces(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

bool AllPlain(std::string_view text) {
  for (char c : text) {
    if (!IsPlain(c)) return false;
  }
  return true;
}

}  // namespace

std::string ComparedBytesSql(const SourceCollation& collation) {
  if (!collation.pad_space) return Weights(collation, "?");
  // WEIGHT_STRING keeps what a trailing space weighs, which the comparison
  // leaves out; so does a character that weighs as a space (U+00A0 in the
  // Unicode collations). Every weight of a level has the same width, so
  // the trim takes whole weights.
  return "TRIM(TRAILING " + Weights(collation, "' '") + " FROM " +
         Weights(collation, "?") + ")";
}

bool MayBeSameSource(std::string_view a, std::string_view b) {
  a = WithoutTrailingSpaces(a);
  b = WithoutTrailingSpaces(b);
  if (!AllPlain(a) || !AllPlain(b)) return true;
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Folded(a[i]) != Folded(b[i])) return false;
  }
  return true;
}

}  // namespace services
