#include "services/product_service.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "dbutil/dbutil.hpp"
#include "platform/log/duration.hpp"
#include "platform/log/logger.hpp"
#include "platform/orm/advisory_lock.hpp"
#include "platform/orm/error_codes.hpp"
#include "platform/orm/session.hpp"
#include "services/ordered_stores.hpp"
#include "util/image.hpp"

namespace services {

namespace orm = platform::orm;
using platform::Error;
using platform::log::Logf;

namespace {

// Whether `err` says that another writer stored the product first: its
// row took the key this insert wanted, or the server rolled this
// transaction back for a conflict (a deadlock, or on a Galera cluster a
// certification failure). A Galera node that aborts an idle transaction
// for a replicated write does not always say so: the next statement may
// succeed with no transaction open any more, and no error number at all.
bool IsConflict(const Error& err) {
  const unsigned code = err.db_code();
  return code == orm::kDuplicateKey || code == orm::kDeadlock ||
         (code == 0 && err.IsTransactionEnded());
}

// Takes `step` of the import's store order for the product at `place`;
// nothing for a product stored alone.
void InOrder(const StorePlace& place, void (StoreOrder::*step)(std::size_t)) {
  if (place.order != nullptr) (place.order->*step)(place.index);
}

// The directory of product `id`'s pictures below the working directory.
std::filesystem::path ProductDir(const std::filesystem::path& root,
                                 std::uint64_t id) {
  return root / std::string_view(kMediaBase).substr(1) / std::to_string(id);
}

}  // namespace

// A held connection with the product's lock taken (or refused by the
// server); unlocks and gives the connection back when it goes, on every way
// out.
class ProductService::LockedConnection {
 public:
  LockedConnection(orm::DB held, std::string name, bool locked)
      : held_(std::move(held)), name_(std::move(name)), locked_(locked) {}
  LockedConnection(const LockedConnection&) = delete;
  LockedConnection& operator=(const LockedConnection&) = delete;
  ~LockedConnection() {
    // Releasing the connection rolls back what is still open; the lock
    // goes after the transaction has ended, so the next store of this
    // product sees the committed row. A failed unlock is logged: the lock
    // then ends with the connection, which the pool closes as broken.
    if (locked_) {
      if (Error err = orm::Unlock(held_, name_)) {
        Logf("releasing the import lock of a product failed: {}",
             err.ToString());
      }
    }
    held_.Release();
  }
  const orm::DB& db() const { return held_; }

 private:
  orm::DB held_;
  std::string name_;
  bool locked_;
};

// The state of one try at storing a product: the files its pictures went
// to, so a repeated address is downloaded once, two addresses that end in
// the same file name keep a file each, and a try that does not commit
// takes its files away again; and what it counted.
struct ProductService::Store {
  std::map<std::string, std::string, std::less<>> stored_by_url;
  std::set<std::string, std::less<>> names_used;
  // The product's directory, once its first picture is downloaded, and
  // whether this store made it.
  std::filesystem::path dir;
  bool made_dir = false;
  int pictures_saved = 0;  // rows written
  int pictures_skipped = 0;
  // Where pictures fetched ahead come from, and this product's place in
  // the import; none: every picture is downloaded at its turn.
  StorePlace place;

  // The picture at `url` under `name`: fetched ahead, or downloaded now
  // (politely, when requests go side by side).
  std::pair<std::string, Error> Download(const std::string& url,
                                         const std::string& name,
                                         std::uint64_t product_id) const {
    PicturesAhead* ahead = place.ahead;
    if (ahead == nullptr) {
      return util::SaveImageFromURL(url, MediaDir(product_id), name);
    }
    util::FetchedImage fetched;
    if (!ahead->Take(place.index, url, fetched)) fetched = ahead->FetchNow(url);
    return util::PlaceImage(std::move(fetched), url, MediaDir(product_id),
                            name);
  }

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

  // Before the first download: whether the product's directory is new.
  void NoteDir(std::uint64_t product_id) {
    if (!dir.empty()) return;
    auto [root, err] = util::getRootDir();
    if (err) return;  // the download fails for it and says so
    dir = ProductDir(root, product_id);
    std::error_code ec;
    made_dir = !std::filesystem::exists(dir, ec) && !ec;
  }

  // Takes away what a store that did not commit wrote: its pictures, and
  // the product's directory when this store made it and nothing else is
  // in it. Nothing of an earlier store is touched.
  void RemoveFiles() const {
    auto [root, err] = util::getRootDir();
    if (err) return;
    std::error_code ec;
    for (const auto& [url, stored] : stored_by_url) {
      const std::filesystem::path file = root / stored.substr(1);
      if (!std::filesystem::remove(file, ec) && ec) {
        Logf("removing {} of a product not stored failed: {}", file.string(),
             ec.message());
      }
    }
    if (made_dir) std::filesystem::remove(dir, ec);  // kept when not empty
  }
};

struct ProductService::Attempt {
  enum Outcome { kStored, kFailed, kConflict };
  Outcome outcome = kFailed;
  int pictures_saved = 0;
  int pictures_failed = 0;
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

ProductService::ProductService(orm::DB db, LockWait wait, StoreSeams seams)
    : db(std::move(db)), wait_(wait), seams_(std::move(seams)) {}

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

std::pair<bool, Error> ProductService::Exists(
    const mapper::Query& q, const models::Product* product) const {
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

std::pair<bool, Error> ProductService::ImageExists(
    const mapper::Query& q, std::uint64_t id,
    std::string_view image_url) const {
  if (id == 0 || image_url.empty()) return {false, {}};
  const mapper::productImage& pi = q.ProductImage;
  auto [count, err] =
      pi.Select(pi.ID)
          .Where(pi.ProductID.Eq(id), pi.ImageURL.Eq(std::string(image_url)))
          .Count();
  if (err) return {false, err};
  return {count > 0, {}};
}

std::pair<bool, Error> ProductService::ExistsAfterConflict(
    const orm::DB& held, const models::Product& product) const {
  const mapper::Query q = mapper::Use(held);
  auto [sync_wait, err] = orm::ClusterSyncWait(held);
  if (err) return {false, err};
  // Not a Galera node: the other writer's row is visible once committed.
  if (!sync_wait) return Exists(q, &product);
  if (Error set_err = orm::SetClusterSyncWait(held, *sync_wait | 1)) {
    return {false, set_err};
  }
  auto found = Exists(q, &product);
  // The connection goes back to the pool: its reads wait as before. Should
  // that fail, they only keep waiting for the cluster, which is harmless.
  (void)orm::SetClusterSyncWait(held, *sync_wait);
  return found;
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
    store.NoteDir(product_id);
    auto [path, err] = store.Download(source_url, name, product_id);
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
  // The picture rows' ids follow the import's order too.
  InOrder(store.place, &StoreOrder::WaitToInsertPictures);
  if (Error err = tx.ProductImage.WithContext(ctx).Create({&image})) {
    Logf("创建 ProductImage 失败: {}, URL: {}", err.ToString(), stored);
    return err;
  }
  // The picture is saved once its row commits, thumbnail or not.
  ++store.pictures_saved;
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

std::unique_ptr<ProductService::LockedConnection> ProductService::LockProduct(
    const std::string& source, ImportTally& count,
    const StorePlace& place) const {
  const std::string lock_name = ProductLockName(db.database(), source);
  InOrder(place, &StoreOrder::WaitToLock);
  auto started = std::chrono::steady_clock::now();
  auto delay = wait_.first_retry;
  for (;;) {
    auto [conn, hold_err] = db.Hold();
    if (hold_err) {
      Logf("保存商品失败: {}", hold_err.ToString());
      ++count.failed;
      return nullptr;
    }
    auto [got, lock_err] = seams_.try_lock ? seams_.try_lock(conn, lock_name)
                                           : orm::TryLock(conn, lock_name);
    if (got) {
      InOrder(place, &StoreOrder::Locked);
      return std::make_unique<LockedConnection>(conn, lock_name, true);
    }
    if (lock_err.db_code() == orm::kNotSupportedYet) {
      // Said once: every product would say the same.
      if (!lock_refusal_told_.exchange(true)) {
        Logf(
            "the database server refuses GET_LOCK ({}); storing products "
            "without the import lock: only a unique key on product "
            "(config/cluster.sql) keeps services on several nodes from "
            "storing one twice",
            lock_err.ToString());
      }
      InOrder(place, &StoreOrder::Locked);
      return std::make_unique<LockedConnection>(conn, lock_name, false);
    }
    conn.Release();
    if (lock_err) {
      Logf("保存商品失败: {}", lock_err.ToString());
      ++count.failed;
      return nullptr;
    }
    auto waited = std::chrono::steady_clock::now() - started;
    if (waited >= wait_.give_up) {
      Logf(
          "保存商品失败: another import has been storing product {} for {}; "
          "giving up on it",
          source, platform::log::DurationText(waited));
      ++count.failed;
      return nullptr;
    }
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, wait_.max_retry);
  }
}

ProductService::Attempt ProductService::StoreOnce(
    const orm::DB& held, models::Product product,
    std::vector<models::ProductImage> images, ImportTally& count,
    const StorePlace& place) const {
  auto [tx_db, begin_err] = held.Begin();
  if (begin_err) {
    Logf("保存商品失败: {}", begin_err.ToString());
    return {};
  }
  const mapper::Query tx = mapper::Use(tx_db);
  const orm::Context ctx;  // no deadline: a product takes what it takes
  Store store;
  store.place = place;
  // Once the product's row is in, every picture of the list counts: saved
  // when its row commits, failed otherwise.
  auto not_committed = [&store, &images](Attempt::Outcome outcome) {
    store.RemoveFiles();
    return Attempt{outcome, 0,
                   static_cast<int>(images.size()) - store.pictures_skipped};
  };
  try {
    // Ids follow the import's order: the row goes in after the one of the
    // product before.
    InOrder(place, &StoreOrder::WaitToInsertProduct);
    if (Error err = tx.Product.WithContext(ctx).Create({&product})) {
      Logf("保存商品失败: {}", err.ToString());
      (void)tx_db.Rollback();  // the insert's failure is the one to report
      return {IsConflict(err) ? Attempt::kConflict : Attempt::kFailed};
    }
    InOrder(place, &StoreOrder::ProductInserted);
    if (place.ahead != nullptr) place.ahead->Inserted(place.index);
    for (models::ProductImage& image : images) {
      if (seams_.before_picture) seams_.before_picture(image);
      // The picture rows of this product are written by this transaction
      // alone, so the check can run in it and see the same rows.
      auto [seen, seen_err] = ImageExists(tx, product.ID, image.ImageURL);
      if (seen_err) {
        Logf("查询商品数量失败: {}", seen_err.ToString());
      } else if (seen) {
        ++store.pictures_skipped;
        continue;
      }
      // The server has ended the transaction: nothing more of this product
      // is sent or downloaded, and the commit below fails for it.
      if (seen_err.IsTransactionEnded()) break;
      if (saveImageAndProductImage(ctx, tx, product.ID, image, product, store)
              .IsTransactionEnded()) {
        break;
      }
    }
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    (void)tx_db.Rollback();  // the failure below is the one to report
    store.RemoveFiles();
    Logf("事务 panic，已回滚: {}", platform::ExceptionText(failure));
    ++count.failed;
    count.pictures_failed +=
        static_cast<int>(images.size()) - store.pictures_skipped;
    std::rethrow_exception(failure);
  }
  InOrder(place, &StoreOrder::PicturesInserted);

  // The transactions of an import commit one after the other, in its
  // order. A failed commit is rolled back by the handle itself.
  InOrder(place, &StoreOrder::WaitToCommit);
  if (Error err = tx_db.Commit()) {
    Logf("提交事务失败: {}", err.ToString());
    return not_committed(IsConflict(err) ? Attempt::kConflict
                                         : Attempt::kFailed);
  }
  const int handled = static_cast<int>(images.size()) - store.pictures_skipped;
  return {Attempt::kStored, store.pictures_saved,
          handled - store.pictures_saved};
}

bool ProductService::SaveProduct(const beans::ProductBean* bean,
                                 ImportTally* tally,
                                 const StorePlace* place) const {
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
  const StorePlace alone;
  const StorePlace& at = place != nullptr ? *place : alone;
  std::unique_ptr<LockedConnection> locked =
      LockProduct(product.Source, count, at);
  if (!locked) return false;

  // Stored at most twice: again after a conflict whose other writer's row
  // the check does not find (it was rolled back in turn).
  constexpr int kMostStores = 2;
  Attempt last;
  for (int stores = 0;; ++stores) {
    auto [found, check_err] = stores == 0
                                  ? Exists(mapper::Use(locked->db()), &product)
                                  : ExistsAfterConflict(locked->db(), product);
    if (check_err) {
      // Counted failed rather than taken for "not stored", which would
      // store it twice; the next import tries it again.
      Logf("查询商品数量失败: {}", check_err.ToString());
      ++count.failed;
      count.pictures_failed += last.pictures_failed;
      return false;
    }
    if (found) {
      Logf("商品已存在: {}", product.Name);
      ++count.already;
      return false;
    }
    if (stores == kMostStores) break;
    last = StoreOnce(locked->db(), product, images, count, at);
    if (last.outcome == Attempt::kStored) {
      ++count.stored;
      count.pictures_saved += last.pictures_saved;
      count.pictures_failed += last.pictures_failed;
      return true;
    }
    if (last.outcome == Attempt::kFailed) break;
  }
  ++count.failed;
  count.pictures_failed += last.pictures_failed;
  return false;
}

int ProductService::StoresSideBySide(int wanted, int imports) const {
  auto [pool, err] = db.ConnPool();
  if (err) return 1;  // every store fails for it anyway
  const orm::Pool::Stats limits = pool->GetStats();
  std::int64_t stores = wanted;
  if (limits.max_open > 0) {
    stores =
        std::min<std::int64_t>(stores, limits.max_open / std::max(imports, 1));
  }
  if (limits.max_idle > 0) stores = std::min(stores, limits.max_idle);
  return static_cast<int>(std::max<std::int64_t>(stores, 1));
}

ProductService& NewProductService() {
  // A function-local static: created once, also when first calls arrive
  // together.
  static ProductService service(dbutil::DB);
  return service;
}

}  // namespace services
