#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>

#include "beans/product_bean.hpp"
#include "pipeline/conveyor.hpp"
#include "pipeline/pictures_ahead.hpp"
#include "platform/crawl/politeness.hpp"
#include "platform/log/lines.hpp"
#include "platform/threads/thread_group.hpp"
#include "services/product_service.hpp"
#include "services/product_store.hpp"
#include "settings/settings.hpp"

namespace pipeline {

// Products one import has at the store's stations at once with more than
// one request at a time: one at each station, each holding a database
// connection from its lock to its unlock.
inline constexpr std::size_t kStoresAtOnce = 6;

// The store stage of one import: stores the products added to it, in the
// order added, each as its ProductStore steps it (lock and check, row,
// first picture, pictures, commit, unlock), each step a station of the
// conveyor, so that the rows, ids, commits and console lines follow that
// order whatever runs side by side. A product's lines are held in a buffer
// of its own and written out when its store has ended.
//
// With `concurrency` 1 it stores one product after the other, downloads
// each picture at its turn, and begins once Close says the crawl is done:
// the one-at-a-time import. With more, it begins with the first product,
// has up to kStoresAtOnce at its stations, and fetches pictures ahead on
// `concurrency` lanes of its own (PicturesAhead) under `politeness`.
//
// Thread-safe: one thread adds, closes and finishes; the stations and the
// lanes are its own, each thread keeping the connections of its downloads.
class Store {
 public:
  // Stores details read from `back_office`, which must outlive it, and
  // downloads their pictures from there. Throws when a thread of its own
  // cannot be started (`thread_seam` says where tests make that happen),
  // with none of them left running.
  Store(const services::ProductService& service,
        const settings::BackOffice& back_office, int concurrency,
        platform::crawl::Politeness& politeness,
        PicturesAhead::Seam picture_seam = {},
        const platform::threads::StartSeam& thread_seam = {});
  // Stops the stations, and the lanes after them.
  ~Store() { conveyor_.Stop(); }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The next product; false once the stage has stopped for a failure.
  bool Add(const beans::ProductBean& bean);
  // No product comes after those added.
  void Close() { conveyor_.Close(); }
  // Stops the stage for a failure elsewhere in the import.
  void Fail(std::exception_ptr failure) { conveyor_.Fail(std::move(failure)); }
  // Waits until every product added is stored and gives what they did;
  // the failure that stopped the stage, from one of its threads or from
  // Fail, is thrown here.
  services::ImportTally Finish();

 private:
  // One product on its way through the stations: its records, converted
  // once, its lines, where its pictures come from, and from the first
  // station on its store.
  struct Product {
    beans::ProductRecords records;  // go after the store, which reads them
    platform::log::Lines lines;     // goes after the store, which logs into it
    std::unique_ptr<services::PictureSource> pictures;
    std::unique_ptr<services::ProductStore> store;
  };
  using Item = std::unique_ptr<Product>;
  static Conveyor<Item>::Rules Rules(int concurrency);
  static Conveyor<Item>::Threads Threads(platform::threads::StartSeam seam);

  const services::ProductService& service_;
  const settings::BackOffice& back_office_;
  services::ImportTally tally_;  // the last station's alone
  std::size_t added_ = 0;
  Conveyor<Item> conveyor_;
  // After the conveyor: its lanes, which may hand a failure to it, end
  // before the stations go.
  std::optional<PicturesAhead> ahead_;
};

}  // namespace pipeline
