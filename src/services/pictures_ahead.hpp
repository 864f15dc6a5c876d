#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "beans/product_bean.hpp"
#include "platform/crawl/politeness.hpp"

namespace util {
class FetchedImage;
}

namespace services {

// Downloads the pictures of an import's products ahead of their store, on
// threads of its own kept for the whole import (each keeps its
// connections alive), so that the store of one product need not wait for
// the pictures one after the other. The store still takes each picture at
// its turn, writes its row and reports its failure in list order.
//
// It fetches the pictures of the product whose row is in, and, while the
// products before went in new, those of the next few products too: after
// one that was stored already (a repeated import) it fetches nothing ahead
// until a product goes in again. Only products whose distinct addresses
// want distinct file names are fetched ahead; which of two addresses of
// the same name gets the numbered one depends on which downloads succeed,
// so those download one after the other at their turn.
//
// Thread-safe: the crawl (one thread) calls Add; the stores, which may run
// on a few threads side by side, Inserted, Take and FetchNow, and Ended in
// product order; the lanes are its own.
class PicturesAhead {
 public:
  // `lanes` threads, of which as many serve as `politeness` allows beside
  // the store's own thread; a busy back office lowers it for them too.
  PicturesAhead(int lanes, platform::crawl::Politeness& politeness);
  ~PicturesAhead();
  PicturesAhead(const PicturesAhead&) = delete;
  PicturesAhead& operator=(const PicturesAhead&) = delete;

  // The import's next product, numbered from 0 in the order of adding (the
  // crawl's order); may be called from another thread than the store's.
  void Add(const beans::ProductBean& bean);
  // Product `index`'s row is in: its pictures are wanted.
  void Inserted(std::size_t index);
  // Picture `url` of product `index`: waits for it when it is being fetched
  // or gives it when it has been, in `fetched`; false when no lane has
  // started it (the store downloads it itself then).
  bool Take(std::size_t index, const std::string& url,
            util::FetchedImage& fetched);
  // Downloads picture `url` now, on the caller's thread, backing off as
  // the lanes do when the back office is busy.
  util::FetchedImage FetchNow(const std::string& url);
  // Product `index`'s store has ended (`went_in`: its row committed);
  // whatever of it was fetched and not taken is removed.
  void Ended(std::size_t index, bool went_in);

 private:
  struct Job;

  bool Eligible(const Job& job) const;
  void Serve(int lane);

  // Products fetched ahead of the one being stored.
  static constexpr std::size_t kProductsAhead = 16;

  platform::crawl::Politeness& politeness_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;    // in product order; grows at the end only
  std::size_t added_ = 0;   // products added
  std::size_t next_ = 0;    // the first job no lane has taken
  std::size_t ended_ = 0;   // the jobs before it belong to ended stores
  std::size_t wanted_ = 0;  // products below this are stored or wanted
  bool ahead_ = false;      // the last product went in new
  bool stopping_ = false;
  std::vector<std::thread> lanes_;
};

}  // namespace services
