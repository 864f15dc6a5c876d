#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "beans/product_bean.hpp"
#include "mapper/gen.hpp"
#include "models/product.gen.hpp"
#include "models/product_image.gen.hpp"
#include "platform/error.hpp"
#include "platform/orm/db.hpp"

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

// What the stores of one import did. A product counts once: stored (its
// transaction committed), already there (also when another writer stored
// it first while this store ran), or failed. A picture of a product whose
// row was inserted counts as saved when its file was written and its row
// committed, and as failed otherwise.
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

// How long a store waits for another import that is storing the same
// product (in this process or another one on the same database) before it
// gives up on it. A lock try that fails with an error that a second try
// may clear is tried once more after `first_retry` as well.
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
  // Runs inside the product's transaction, given its handle, before each
  // picture's check.
  std::function<void(const platform::orm::DB& tx, const models::ProductImage&)>
      before_picture;
};

class ProductStore;

// Stores crawled goods details in the catalogue, each product once, with
// its pictures downloaded into the media directory. One product's store is
// a ProductStore, step by step (see there): lock, existence check,
// transaction (row, pictures, thumbnail), commit, unlock, all on one
// pooled connection.
//
// Thread-safe: holds nothing mutable but a flag set once; any number of
// imports may use the one instance at once.
class ProductService {
 public:
  explicit ProductService(platform::orm::DB db, LockWait wait = {},
                          StoreSeams seams = {});

  // Stores `bean` (absent: nothing) and its pictures, downloading each at
  // its turn, its lines logged as they come. True when the product's
  // transaction committed, false when it was there already or failed;
  // every problem is logged. An unexpected failure (an exception) inside
  // the product's transaction rolls it back, removes the files it wrote,
  // is logged, and goes on to the caller unchanged. `tally`, when given,
  // counts what happened.
  bool SaveProduct(const beans::ProductBean* bean,
                   ImportTally* tally = nullptr) const;

  // Whether a product with the same source key (and barcode and name,
  // where those are not empty) is stored. A failed query is logged and
  // answers false.
  bool IsExits(const models::Product* product) const;
  // Whether product `id` has a picture row with `image_url`.
  bool IsExitsProductImage(std::uint64_t id, std::string_view image_url) const;

 private:
  friend class ProductStore;

  // The existence checks without their log line: a failed query is a
  // failure, never "not stored".
  static std::pair<bool, platform::Error> Exists(
      const mapper::Query& q, const models::Product* product);
  static std::pair<bool, platform::Error> ImageExists(
      const mapper::Query& q, std::uint64_t id, std::string_view image_url);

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
