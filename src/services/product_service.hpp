#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "beans/product_bean.hpp"
#include "mapper/gen.hpp"
#include "models/product.gen.hpp"
#include "models/product_image.gen.hpp"
#include "platform/error.hpp"
#include "platform/orm/context.hpp"
#include "platform/orm/db.hpp"
#include "services/pictures_ahead.hpp"

namespace services {

// Where a product's pictures go, below the working directory: the media
// base and the product's id, as "/%s/%d/" (the picture store cleans the
// doubled slashes).
inline constexpr char kMediaBase[] = "/media/images/goods_library/";
std::string MediaDir(std::uint64_t product_id);

// The advisory lock that one product's store holds: named after the
// catalogue's database and the product's source key, so that services on
// other catalogues of the same server never wait for each other.
std::string ProductLockName(std::string_view database,
                            std::string_view source_key);

// What the store calls of one import did. A product counts once: stored
// (its transaction committed), already there (also when another writer
// stored it first while this store ran), or failed. A picture of a product
// whose row was inserted counts as saved when its file was written and its
// row committed, and as failed otherwise.
struct ImportTally {
  int stored = 0;
  int already = 0;
  int failed = 0;
  int pictures_saved = 0;
  int pictures_failed = 0;

  ImportTally& operator+=(const ImportTally& other) {
    stored += other.stored;
    already += other.already;
    failed += other.failed;
    pictures_saved += other.pictures_saved;
    pictures_failed += other.pictures_failed;
    return *this;
  }
};

class StoreOrder;

// A product's place in an import whose requests and stores run side by
// side, and what its store keeps in step with.
struct StorePlace {
  std::size_t index = 0;  // in the import, from 0, in crawl order
  // Where its pictures were fetched ahead; none: each is downloaded at its
  // turn.
  PicturesAhead* ahead = nullptr;
  // The order its row and commit keep; none: nothing is stored beside it.
  StoreOrder* order = nullptr;
};

// How long a store waits for another import that is storing the same
// product (in this process or another one on the same database) before it
// gives up on it.
struct LockWait {
  std::chrono::milliseconds first_retry{20};
  std::chrono::milliseconds max_retry{500};
  std::chrono::milliseconds give_up{std::chrono::minutes(15)};
};

// Steps a test replaces to reach the store's rarer ways; empty members run
// the real steps.
struct StoreSeams {
  // Tries the product's advisory lock once (orm::TryLock).
  std::function<std::pair<bool, platform::Error>(const platform::orm::DB& held,
                                                 std::string_view name)>
      try_lock;
  // Runs inside the product's transaction before each picture.
  std::function<void(const models::ProductImage&)> before_picture;
};

// Stores crawled goods details in the catalogue, each product once, with
// its pictures downloaded into the media directory.
//
// Each product's store runs on one pooled connection from start to end:
// advisory lock on its source key, existence check, transaction (product
// row, pictures, thumbnail), commit, unlock. The lock keeps two overlapping
// imports from storing the same product twice; holding one connection
// throughout means an import never waits for a second connection while it
// holds one, so imports cannot starve each other of the pool. Waiting for
// the lock holds no connection. A server that refuses the lock (error 1235,
// some Galera nodes) is told once, and the store goes on without it.
//
// The first failure that ends the product's transaction on the server ends
// the product's store. When it says that another writer stored the product
// first (a duplicate key on the insert, a deadlock or certification
// conflict, a commit refused for either), a fresh existence check, synced
// with the cluster on a Galera node, decides: stored already, or stored
// again from the start, once. The files of a store that did not commit are
// removed.
//
// Thread-safe: holds nothing mutable but a flag set once; any number of
// imports may use the one instance at once.
class ProductService {
 public:
  explicit ProductService(platform::orm::DB db, LockWait wait = {},
                          StoreSeams seams = {});

  // Stores `bean` (absent: nothing) and its pictures. True when the
  // product's transaction committed, false when it was there already or
  // failed; every problem is logged. An unexpected failure (an exception)
  // inside the product's transaction rolls it back, removes the files it
  // wrote, is logged, and goes on to the caller unchanged. `tally`, when
  // given, counts what happened. With a `place`, the pictures come from
  // what its `ahead` fetched ahead for the product (the caller tells it
  // when the store has ended), and the insert and the commit wait for
  // their turn in its `order`; rows, files and lines are the same.
  bool SaveProduct(const beans::ProductBean* bean, ImportTally* tally = nullptr,
                   const StorePlace* place = nullptr) const;

  // How many stores of one import may run side by side, at most `wanted`,
  // when `imports` imports may run at once. Each store holds a connection
  // from its lock to its unlock and may wait there for the store before
  // it, so together they must never hold every connection the pool may
  // open; nor more than it keeps idle, or connections would be opened and
  // closed again for every product.
  int StoresSideBySide(int wanted, int imports) const;

  // Whether a product with the same source key (and barcode and name,
  // where those are not empty) is stored. A failed query is logged and
  // answers false.
  bool IsExits(const models::Product* product) const;
  // Whether product `id` has a picture row with `image_url`.
  bool IsExitsProductImage(std::uint64_t id, std::string_view image_url) const;

 private:
  struct Store;
  class LockedConnection;
  // How one try at storing a product ended, and what it counted.
  struct Attempt;

  // The existence checks without their log line: a failed query is a
  // failure, never "not stored".
  std::pair<bool, platform::Error> Exists(const mapper::Query& q,
                                          const models::Product* product) const;
  std::pair<bool, platform::Error> ImageExists(
      const mapper::Query& q, std::uint64_t id,
      std::string_view image_url) const;
  // The check after a conflict, on `held`: on a Galera node it waits until
  // the node has applied what the cluster committed before it.
  std::pair<bool, platform::Error> ExistsAfterConflict(
      const platform::orm::DB& held, const models::Product& product) const;

  // The product's lock on a held connection (without the lock where the
  // server refuses it), or null after a logged failure.
  std::unique_ptr<LockedConnection> LockProduct(const std::string& source,
                                                ImportTally& count,
                                                const StorePlace& place) const;
  // One try: the transaction with the product's row and its pictures.
  Attempt StoreOnce(const platform::orm::DB& held, models::Product product,
                    std::vector<models::ProductImage> images,
                    ImportTally& count, const StorePlace& place) const;
  // Downloads one picture (or reuses the file of the same address stored
  // for this product already), writes its row and, for the main picture,
  // the product's thumbnail.
  platform::Error saveImageAndProductImage(const platform::orm::Context& ctx,
                                           const mapper::Query& tx,
                                           std::uint64_t product_id,
                                           models::ProductImage& image,
                                           models::Product& product,
                                           Store& store) const;

  platform::orm::DB db;
  LockWait wait_;
  StoreSeams seams_;
  // Whether the server's refusal of the lock has been told.
  mutable std::atomic<bool> lock_refusal_told_{false};
};

// The process's one ProductService, on dbutil::DB: created by the first
// call (also when first calls arrive together), the same one after that.
ProductService& NewProductService();

}  // namespace services
