#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "beans/product_bean.hpp"
#include "models/product.gen.hpp"
#include "platform/log/lines.hpp"
#include "platform/orm/db.hpp"
#include "services/left_files.hpp"
#include "services/product_store.hpp"
#include "settings/settings.hpp"

namespace services {

// Stores crawled goods details in the catalogue, each product once, with
// its pictures downloaded into the media directory. One product's store is
// a ProductStore, step by step (see there): lock, existence check,
// transaction (row, pictures, thumbnail), commit, unlock, all on one
// pooled connection.
//
// Thread-safe: holds nothing mutable but a flag set once (in its rules);
// any number of imports may use the one instance at once.
class ProductService {
 public:
  // Its stores compare source keys as `collation` says; the process's
  // service takes the catalogue's own (SourceCollationOf).
  explicit ProductService(platform::orm::DB db, LockWait wait = {},
                          StoreSeams seams = {},
                          SourceCollation collation = {});

  // Stores `bean` (absent: nothing), read from `back_office`, and its
  // pictures, downloading each from there at its turn, its lines logged as
  // they come. True when the product's transaction committed, false when it
  // was there already or failed; every problem is logged. An unexpected
  // failure (an exception) inside the product's transaction rolls it back,
  // removes the files it wrote, is logged, and goes on to the caller
  // unchanged. `tally`, when given, counts what happened.
  bool SaveProduct(const beans::ProductBean* bean,
                   const settings::BackOffice& back_office,
                   ImportTally* tally = nullptr) const;

  // A store of the product of `records` on this service's database, to be
  // run step by step (an import's stations do); `records`, `pictures` and
  // `lines` must outlive it.
  std::unique_ptr<ProductStore> NewStore(const beans::ProductRecords& records,
                                         PictureSource& pictures,
                                         platform::log::Lines& lines) const;

  // Whether a product with the same source key (and barcode and name,
  // where those are not empty) is stored. A failed query is logged and
  // answers false.
  bool IsExits(const models::Product* product) const;
  // Whether product `id` has a picture row with `image_url`.
  bool IsExitsProductImage(std::uint64_t id, std::string_view image_url) const;

  // The start-up sweep of what stores of processes that died left below
  // the working directory, on this service's database (RemoveLeftFiles).
  SweptFiles RemoveLeftFiles() const;

 private:
  platform::orm::DB db;
  StoreRules rules_;
};

// The process's one ProductService, on dbutil::DB: created by the first
// call (also when first calls arrive together), the same one after that.
ProductService& NewProductService();

}  // namespace services
