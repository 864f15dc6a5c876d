/*
 * Stores one product by running the ProductStore steps in order on the calling thread, or hands
 * out a store for the caller to step itself. Both ways share the service's database handle and
 * rules, so a refused lock is told once across them. The existence queries log an error and pass
 * on only the flag.
 */
#include "services/product_service.hpp"

#include "dbutil/dbutil.hpp"
#include "platform/log/lines.hpp"
#include "platform/log/logger.hpp"
#include "services/existence.hpp"
#include "services/init.hpp"

namespace services {

namespace orm = platform::orm;
using platform::Error;
using platform::log::Logf;

// The rules are built in place from nested braces, since the atomic flag inside them can be
// neither copied nor moved.
ProductService::ProductService(orm::DB db, LockWait wait, StoreSeams seams,
                               SourceCollation collation)
    : db(std::move(db)),
      rules_{{wait, std::move(seams.try_lock)},
             std::move(seams.before_picture),
             std::move(collation)} {}

std::unique_ptr<ProductStore> ProductService::NewStore(
    const beans::ProductRecords& records, PictureSource& pictures,
    platform::log::Lines& lines) const {
  // The store keeps a reference to rules_, so this service must outlive it too.
  return std::make_unique<ProductStore>(db, rules_, records, pictures, lines);
}

bool ProductService::SaveProduct(const beans::ProductBean* bean,
                                 const settings::BackOffice& back_office,
                                 ImportTally* tally) const {
  if (bean == nullptr) {
    platform::log::Log("商品记录为空");
    if (tally != nullptr) ++tally->failed;
    return false;
  }
  const beans::ProductRecords records =
      beans::ConvertProduct(*bean, back_office.host);
  platform::log::Lines lines = platform::log::Lines::Immediate();
  PictureDownloads pictures(back_office);
  ProductStore store(db, rules_, records, pictures, lines);
  // Counted also when a step lets an exception out.
  struct Count {
    // Declared after the store, so it is destroyed first and reads the tally while the store still
    // exists.
    const ProductStore& store;
    ImportTally* tally;
    ~Count() {
      if (tally != nullptr) *tally += store.tally();
    }
  } count{store, tally};
  // No checks between steps: each returns at once unless the state is the one it needs.
  store.Lock();
  store.Check();
  store.Insert();
  store.FirstPicture();
  store.SavePictures();
  store.Commit();
  store.Unlock();
  // Unlock leaves the state alone, so the answer still holds here.
  return store.committed();
}

bool ProductService::IsExits(const models::Product* product) const {
  auto [found, err] = ProductExists(mapper::Use(db), product);
  if (err) Logf("查询商品数量失败: {}", err.ToString());
  return found;
}

bool ProductService::IsExitsProductImage(std::uint64_t id,
                                         std::string_view image_url) const {
  auto [found, err] = PictureExists(mapper::Use(db), id, image_url);
  if (err) Logf("查询商品数量失败: {}", err.ToString());
  return found;
}

SweptFiles ProductService::RemoveLeftFiles() const {
  // Qualified, because the member's own name hides the free function.
  return services::RemoveLeftFiles(db, rules_.collation);
}

ProductService& NewProductService() {
  // A function-local static: created once, also when first calls arrive
  // together.
  static ProductService service(dbutil::DB, LockWait{}, StoreSeams{},
                                SourceCollationOf(dbutil::DB));
  return service;
}

}  // namespace services
