#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "beans/product_bean.hpp"
#include "mapper/gen.hpp"
#include "models/product.gen.hpp"
#include "models/product_image.gen.hpp"
#include "platform/error.hpp"
#include "platform/orm/context.hpp"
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

// What the store calls of one import did. A product counts once: stored,
// already there, or failed; a picture counts as saved when its file and
// its row were both committed.
struct ImportTally {
  int stored = 0;
  int already = 0;
  int failed = 0;
  int pictures_saved = 0;
  int pictures_failed = 0;
};

// How long a store waits for another import that is storing the same
// product (in this process or another one on the same database) before it
// gives up on it.
struct LockWait {
  std::chrono::milliseconds first_retry{20};
  std::chrono::milliseconds max_retry{500};
  std::chrono::milliseconds give_up{std::chrono::minutes(15)};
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
// the lock holds no connection.
//
// Thread-safe: holds nothing mutable; any number of imports may use the
// one instance at once.
class ProductService {
 public:
  explicit ProductService(platform::orm::DB db, LockWait wait = {});

  // Stores `bean` (absent: nothing) and its pictures. True when the
  // product's row was stored, false when it was there already or failed;
  // every problem is logged. An unexpected failure (an exception) inside
  // the product's transaction rolls it back, is logged, and goes on to the
  // caller. `tally`, when given, counts what happened.
  bool SaveProduct(const beans::ProductBean* bean,
                   ImportTally* tally = nullptr) const;

  // Whether a product with the same source key (and barcode and name,
  // where those are not empty) is stored. A failed query is logged and
  // answers false.
  bool IsExits(const models::Product* product) const;
  // Whether product `id` has a picture row with `image_url`.
  bool IsExitsProductImage(std::uint64_t id, std::string_view image_url) const;

 private:
  struct Store;

  bool IsExits(const mapper::Query& q, const models::Product* product) const;
  bool IsExitsProductImage(const mapper::Query& q, std::uint64_t id,
                           std::string_view image_url) const;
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
};

// The process's one ProductService, on dbutil::DB: created by the first
// call (also when first calls arrive together), the same one after that.
ProductService& NewProductService();

}  // namespace services
