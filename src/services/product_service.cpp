#include "services/product_service.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "dbutil/dbutil.hpp"
#include "platform/log/duration.hpp"
#include "platform/log/logger.hpp"
#include "platform/orm/advisory_lock.hpp"
#include "util/image.hpp"

namespace services {

namespace orm = platform::orm;
using platform::Error;
using platform::log::Logf;

namespace {

// A held connection with the product's lock taken; unlocks and gives the
// connection back when it goes, on every way out.
class LockedConnection {
 public:
  LockedConnection(orm::DB held, std::string name)
      : held_(std::move(held)), name_(std::move(name)) {}
  LockedConnection(const LockedConnection&) = delete;
  LockedConnection& operator=(const LockedConnection&) = delete;
  ~LockedConnection() {
    // Releasing the connection rolls back what is still open; the lock
    // goes after the transaction has ended, so the next store of this
    // product sees the committed row. A failed unlock is logged: the lock
    // then ends with the connection, which the pool closes as broken.
    if (Error err = orm::Unlock(held_, name_)) {
      Logf("releasing the import lock of a product failed: {}", err.ToString());
    }
    held_.Release();
  }
  const orm::DB& db() const { return held_; }

 private:
  orm::DB held_;
  std::string name_;
};

}  // namespace

// The state of one product's store: the files its pictures went to, so a
// repeated address is downloaded once and two addresses that end in the
// same file name keep a file each, and what it counted.
struct ProductService::Store {
  std::map<std::string, std::string, std::less<>> stored_by_url;
  std::set<std::string, std::less<>> names_used;
  int pictures_saved = 0;
  int pictures_failed = 0;

  // The file name for `url`: its own name, or a numbered one when another
  // address of this product already took that name.
  std::string NameFor(std::string_view url) const {
    std::string name = util::GetImageNameFromURL(url);
    if (!names_used.contains(name)) return name;
    for (int n = 2;; ++n) {
      std::string numbered = util::NumberedImageName(name, n);
      if (!names_used.contains(numbered)) return numbered;
    }
  }
};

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

ProductService::ProductService(orm::DB db, LockWait wait)
    : db(std::move(db)), wait_(wait) {}

bool ProductService::IsExits(const models::Product* product) const {
  return IsExits(mapper::Use(db), product);
}

bool ProductService::IsExitsProductImage(std::uint64_t id,
                                         std::string_view image_url) const {
  return IsExitsProductImage(mapper::Use(db), id, image_url);
}

bool ProductService::IsExits(const mapper::Query& q,
                             const models::Product* product) const {
  if (product == nullptr) return false;
  const mapper::product& p = q.Product;
  auto query = p.Select(p.ID);
  if (!product->Source.empty())
    query = query.Where(p.Source.Eq(product->Source));
  if (!product->Barcode.empty()) {
    query = query.Where(p.Barcode.Eq(product->Barcode));
  }
  if (!product->Name.empty()) query = query.Where(p.Name.Eq(product->Name));
  auto [count, err] = query.Count();
  if (err) {
    Logf("查询商品数量失败: {}", err.ToString());
    return false;
  }
  return count > 0;
}

bool ProductService::IsExitsProductImage(const mapper::Query& q,
                                         std::uint64_t id,
                                         std::string_view image_url) const {
  if (id == 0 || image_url.empty()) return false;
  const mapper::productImage& pi = q.ProductImage;
  auto [count, err] =
      pi.Select(pi.ID)
          .Where(pi.ProductID.Eq(id), pi.ImageURL.Eq(std::string(image_url)))
          .Count();
  if (err) {
    Logf("查询商品数量失败: {}", err.ToString());
    return false;
  }
  return count > 0;
}

Error ProductService::saveImageAndProductImage(
    const orm::Context& ctx, const mapper::Query& tx, std::uint64_t product_id,
    models::ProductImage& image, models::Product& product, Store& store) const {
  const std::string source_url = image.ImageURL;
  std::string stored;
  if (auto it = store.stored_by_url.find(source_url);
      it != store.stored_by_url.end()) {
    stored = it->second;  // the same picture again: one file, two rows
  } else {
    const std::string name = store.NameFor(source_url);
    auto [path, err] =
        util::SaveImageFromURL(source_url, MediaDir(product_id), name);
    if (err) {
      Logf("保存图片失败: {}, URL: {}", err.ToString(), source_url);
      return err;
    }
    stored = path;
    store.names_used.insert(name);
    store.stored_by_url.emplace(source_url, stored);
  }

  image.ImageURL = stored;
  image.ProductID = product_id;
  if (Error err = tx.ProductImage.WithContext(ctx).Create({&image})) {
    Logf("创建 ProductImage 失败: {}, URL: {}", err.ToString(), stored);
    return err;
  }
  if (!image.IsMain) return {};

  product.Thumb = stored;
  const mapper::product& p = tx.Product;
  auto [info, err] =
      p.WithContext(ctx).Where(p.ID.Eq(product_id)).Update(p.Thumb, stored);
  if (err) {
    Logf("更新商品缩略图失败: {}, ProductID: {}", err.ToString(), product_id);
    return err;
  }
  return {};
}

bool ProductService::SaveProduct(const beans::ProductBean* bean,
                                 ImportTally* tally) const {
  ImportTally none;
  ImportTally& count = tally ? *tally : none;
  if (bean == nullptr) {
    Logf("商品记录为空");
    ++count.failed;
    return false;
  }
  auto [product, images, conv_err] = bean->ConvProductModel();
  if (conv_err) {
    Logf("转换商品模型失败: {}", conv_err.ToString());
    ++count.failed;
    return false;
  }

  // The lock first, then the existence check: a second store of this
  // product waits here until the first has committed, and then finds it.
  const std::string lock_name = ProductLockName(db.database(), product.Source);
  auto started = std::chrono::steady_clock::now();
  auto delay = wait_.first_retry;
  orm::DB held;
  for (;;) {
    auto [conn, hold_err] = db.Hold();
    if (hold_err) {
      Logf("保存商品失败: {}", hold_err.ToString());
      ++count.failed;
      return false;
    }
    auto [got, lock_err] = orm::TryLock(conn, lock_name);
    if (got) {
      held = conn;
      break;
    }
    conn.Release();
    if (lock_err) {
      Logf("保存商品失败: {}", lock_err.ToString());
      ++count.failed;
      return false;
    }
    auto waited = std::chrono::steady_clock::now() - started;
    if (waited >= wait_.give_up) {
      Logf(
          "保存商品失败: another import has been storing product {} for {}; "
          "giving up on it",
          product.Source, platform::log::DurationText(waited));
      ++count.failed;
      return false;
    }
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, wait_.max_retry);
  }
  LockedConnection locked(held, lock_name);
  const mapper::Query on_conn = mapper::Use(locked.db());

  if (IsExits(on_conn, &product)) {
    Logf("商品已存在: {}", product.Name);
    ++count.already;
    return false;
  }

  auto [tx_db, begin_err] = locked.db().Begin();
  if (begin_err) {
    Logf("保存商品失败: {}", begin_err.ToString());
    ++count.failed;
    return false;
  }
  const mapper::Query tx = mapper::Use(tx_db);
  const orm::Context ctx;  // no deadline: a product takes what it takes
  Store store;
  try {
    if (Error err = tx.Product.WithContext(ctx).Create({&product})) {
      Logf("保存商品失败: {}", err.ToString());
      (void)tx_db.Rollback();  // the insert's failure is the one to report
      ++count.failed;
      return false;
    }
    for (models::ProductImage& image : images) {
      // The picture rows of this product are written by this transaction
      // alone, so the check can run in it and see the same rows.
      if (IsExitsProductImage(tx, product.ID, image.ImageURL)) continue;
      if (saveImageAndProductImage(ctx, tx, product.ID, image, product,
                                   store)) {
        ++store.pictures_failed;  // logged where it failed; next picture
      } else {
        ++store.pictures_saved;
      }
    }
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    (void)tx_db.Rollback();  // the failure below is the one to report
    Logf("事务 panic，已回滚: {}", platform::ExceptionText(failure));
    ++count.failed;
    count.pictures_failed += store.pictures_saved + store.pictures_failed;
    std::rethrow_exception(failure);
  }

  // A failed commit is rolled back by the handle itself.
  if (Error err = tx_db.Commit()) {
    Logf("提交事务失败: {}", err.ToString());
    ++count.failed;
    count.pictures_failed += store.pictures_saved + store.pictures_failed;
    return false;
  }
  ++count.stored;
  count.pictures_saved += store.pictures_saved;
  count.pictures_failed += store.pictures_failed;
  return true;
}

ProductService& NewProductService() {
  // A function-local static: created once, also when first calls arrive
  // together.
  static ProductService service(dbutil::DB);
  return service;
}

}  // namespace services
