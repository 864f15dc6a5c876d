#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "beans/product_bean.hpp"
#include "platform/crawl/politeness.hpp"
#include "platform/threads/lanes.hpp"
#include "platform/threads/thread_group.hpp"
#include "services/product_store.hpp"
#include "settings/settings.hpp"

namespace util {
class FetchedImage;
class PlacedPictures;
}  // namespace util

namespace pipeline {

// Downloads the pictures of an import's products ahead of their store, on
// lanes (threads) of its own kept for the whole import, each keeping its
// connections alive, so that the store of one product need not wait for
// its pictures one after the other. The store still takes each picture at
// its turn, writes its row and reports its failure in list order
// (PicturesFor).
//
// It fetches the pictures of the product whose row is in, and, while the
// products before went in new, those of the next few products too: after
// one that did not go in (a repeated import finds it stored) it fetches
// nothing ahead until a product goes in again. Only products whose
// distinct addresses want distinct file names are fetched ahead (which of
// two addresses of one name gets the numbered name depends on which
// downloads succeed), and none whose texts their columns cannot hold (its
// insert fails).
//
// Thread-safe: the import adds its products in order from one thread; the
// store's stations call Wanted, Take, FetchNow and Ended, each in product
// order; the lanes are its own (platform::threads::Lanes), each keeping its
// own connections. A lane that throws stops the lanes and hands the
// exception to `on_failure`; what it was fetching the store downloads
// itself at its turn.
class PicturesAhead {
 public:
  // Runs on a lane before each download; tests make it fail.
  using Seam = std::function<void(const std::string& url)>;

  // Products fetched ahead of the one being stored.
  static constexpr std::size_t kProductsAhead = 16;

  // Pictures of details read from `back_office`, which must outlive it,
  // downloaded from there on `lanes` threads, of which as many download at
  // once as `politeness` allows; a download the store makes itself takes
  // its turn too. Throws when a lane's thread cannot be started
  // (`start_seam` says where tests make that happen), with none of them
  // left running.
  PicturesAhead(const settings::BackOffice& back_office, int lanes,
                platform::crawl::Politeness& politeness,
                std::function<void(std::exception_ptr)> on_failure,
                Seam seam = {}, platform::threads::StartSeam start_seam = {});
  ~PicturesAhead();
  PicturesAhead(const PicturesAhead&) = delete;
  PicturesAhead& operator=(const PicturesAhead&) = delete;

  // The import's next product, as converted, `index` counting from 0 in
  // the order of adding.
  void Add(std::size_t index, const beans::ProductRecords& records);
  // Product `index`'s row is in: its pictures are wanted now.
  void Wanted(std::size_t index);
  // Picture `url` of product `index`: waits for it when it is being fetched
  // or gives it when it has been, in `fetched`; false when no lane has
  // started it (the store downloads it itself then).
  bool Take(std::size_t index, const std::string& url,
            util::FetchedImage& fetched);
  // Downloads picture `url` now, on the caller's thread, politely.
  util::FetchedImage FetchNow(const std::string& url);
  // How the pictures are downloaded: from the back office, as it says.
  platform::crawl::DownloadOptions PictureOptions() const {
    return settings::PictureDownloadOptions(back_office_);
  }
  // Product `index`'s store has ended (`went_in`: its row committed);
  // whatever of it was fetched and not taken is removed.
  void Ended(std::size_t index, bool went_in);

 private:
  struct Job;
  struct Fetch;

  bool Eligible(const Job& job) const;
  // The lanes' work: the next job in order, once the rules let it go;
  // its download; and its hand-over.
  bool TakeJob(std::size_t lane);
  void Download(std::size_t lane);
  void Finish(std::size_t lane, bool lost);

  const settings::BackOffice& back_office_;
  platform::crawl::Politeness& politeness_;
  const Seam seam_;
  // Under the lanes' lock.
  std::deque<Job> jobs_;            // in product order; grows at the end only
  std::size_t next_ = 0;            // the first job no lane has taken
  std::size_t ended_ = 0;           // the jobs before it belong to ended stores
  std::size_t wanted_ = 0;          // products below this are stored or wanted
  bool ahead_ = false;              // the last product that ended went in new
  std::vector<Fetch> fetching_;     // one a lane
  platform::threads::Lanes lanes_;  // last: they use the above
};

// The pictures of product `index` as its store saves them: those fetched
// ahead put in place, the others downloaded at their turn.
//
// Not thread-safe: used by one store.
class PicturesFor final : public services::PictureSource {
 public:
  PicturesFor(PicturesAhead& ahead, std::size_t index)
      : ahead_(ahead), index_(index) {}
  std::pair<std::string, platform::Error> Save(
      const std::string& url, std::string_view dir, std::string_view file_name,
      util::PlacedPictures& placed, platform::log::Lines& lines) override;

 private:
  PicturesAhead& ahead_;
  std::size_t index_;
};

}  // namespace pipeline
