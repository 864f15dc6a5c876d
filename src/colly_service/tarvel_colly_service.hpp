#pragma once

#include <memory>
#include <string>
#include <vector>

#include "beans/product_bean.hpp"
#include "colly_service/crawl_step.hpp"
#include "colly_service/detail_lanes.hpp"
#include "platform/crawl/client.hpp"
#include "platform/crawl/politeness.hpp"
#include "platform/threads/thread_group.hpp"
#include "settings/settings.hpp"

namespace colly_service {

// How one crawl goes: the details of a page side by side on `lanes` detail
// clients, every request taking its turn of `politeness` (which bounds the
// requests open at the back office, shared with whoever else sends them
// for the same import).
struct CrawlSettings {
  int lanes = 1;
  platform::crawl::Politeness* politeness = nullptr;  // required
  // A request hook added to every detail client after the crawl's own, on
  // the lane's thread; tests make it fail.
  platform::crawl::RequestHook detail_seam;
  // Runs before each detail lane's thread is started; tests make a start
  // fail.
  platform::threads::StartSeam thread_seam;
};

// The shop crawler: crawls the back office's goods-list pages and the
// detail of every goods item on them, printing its progress. It holds
// nothing but where the back office is; every crawl makes its own clients.
//
// Thread-safe: never changed; concurrent crawls share nothing else.
class TarvelCollyService {
 public:
  // Crawls the back office that `back_office` names, its requests going as
  // it says (CA, proxies, address policy).
  explicit TarvelCollyService(settings::BackOffice back_office);

  // A new crawl client that sends the header set of the back office's own
  // goods-list page, `cookie` included. The cookie text is a secret: it is
  // sent, never printed.
  std::unique_ptr<platform::crawl::Client> initCollyCollector(
      const std::string& cookie) const;

  // Crawls the goods-list pages `first` to `last` in ascending order, each
  // on the list client, and the details of each page's goods on the detail
  // lanes, and hands every step of it to `sink` in that order: a page's
  // visit, then its detail crawl (StartCrawlDetail). A page is visited
  // once the page before has been dealt with whole. A range that does not
  // start within 1..187 or ends before it starts crawls nothing. Gives how
  // many of the pages and details it visited it could not read. A failure
  // (an exception) on a lane, or a lane that cannot be started, comes out
  // here.
  CrawlTally StartCrawlProduct(const std::string& cookie, int first, int last,
                               const CrawlSettings& settings,
                               const StepSink& sink) const;

  // The detail crawl of one page: fetches the detail of every distinct id
  // of `ids` on `lanes` and gives its steps, its opening lines first, then
  // each detail's visit in the order of first occurrence.
  std::vector<CrawlStep> StartCrawlDetail(
      DetailLanes& lanes, const std::vector<beans::GoodsID>& ids) const;

 private:
  const settings::BackOffice back_office_;
};

}  // namespace colly_service
