#include "services/product_service.hpp"

#include "dbutil/dbutil.hpp"
#include "platform/log/lines.hpp"
#include "platform/log/logger.hpp"
#include "platform/orm/advisory_lock.hpp"
#include "services/product_store.hpp"

namespace services {

namespace orm = platform::orm;
using platform::Error;
using platform::log::Logf;

std::string ProductLockName(std::string_view database,
                            std::string_view source_key) {
  // A space of its own, so other users of advisory locks on the same server
  // never collide with a product.
  return orm::LockName("catalog-import:" + std::string(database) + ":product:",
                       source_key);
}

std::string MediaDir(std::uint64_t product_id) {
  return "/" + std::string(kMediaBase) + "/" + std::to_string(product_id) + "/";
}

ProductService::ProductService(orm::DB db, LockWait wait, StoreSeams seams)
    : db(std::move(db)), wait_(wait), seams_(std::move(seams)) {}

bool ProductService::SaveProduct(const beans::ProductBean* bean,
                                 ImportTally* tally) const {
  platform::log::Lines lines = platform::log::Lines::Immediate();
  PictureDownloads pictures;
  ProductStore store(*this, bean, pictures, lines);
  // Counted also when a step lets an exception out.
  struct Count {
    const ProductStore& store;
    ImportTally* tally;
    ~Count() {
      if (tally != nullptr) *tally += store.tally();
    }
  } count{store, tally};
  store.Lock();
  store.Check();
  store.Insert();
  store.FirstPicture();
  store.SavePictures();
  store.Commit();
  store.Unlock();
  return store.committed();
}

bool ProductService::IsExits(const models::Product* product) const {
  auto [found, err] = Exists(mapper::Use(db), product);
  if (err) Logf("查询商品数量失败: {}", err.ToString());
  return found;
}

bool ProductService::IsExitsProductImage(std::uint64_t id,
                                         std::string_view image_url) const {
  auto [found, err] = ImageExists(mapper::Use(db), id, image_url);
  if (err) Logf("查询商品数量失败: {}", err.ToString());
  return found;
}

std::pair<bool, Error> ProductService::Exists(const mapper::Query& q,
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

std::pair<bool, Error> ProductService::ImageExists(const mapper::Query& q,
                                                   std::uint64_t id,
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

ProductService& NewProductService() {
  // A function-local static: created once, also when first calls arrive
  // together.
  static ProductService service(dbutil::DB);
  return service;
}

}  // namespace services
