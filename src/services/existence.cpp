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

}  // namespace services
