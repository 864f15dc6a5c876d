#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "beans/product_bean.hpp"
#include "platform/crawl/client.hpp"
#include "platform/crawl/politeness.hpp"

namespace colly_service {

// The shop crawler: crawls the back office's goods-list pages and the
// detail of every goods item on them, printing its progress. It holds no
// state; every crawl makes its own clients.
//
// Thread-safe: stateless; concurrent crawls share nothing.
class TarvelCollyService {
 public:
  // A new crawl client that sends the header set of the back office's own
  // goods-list page, `cookie` included. The cookie text is a secret: it is
  // sent, never printed.
  std::unique_ptr<platform::crawl::Client> initCollyCollector(
      const std::string& cookie) const;

  // Crawls the goods-list pages `first` to `last` and returns the valid
  // details of their goods, pages in ascending order. A range that does not
  // start within 1..187 or ends before it starts gives an empty list. With
  // SHOP_CONCURRENCY above 1 the details of a page are fetched side by
  // side.
  std::vector<beans::ProductBean> StartCrawlProduct(const std::string& cookie,
                                                    int first, int last) const;

  // The same crawl with the details of each page fetched side by side
  // under `politeness` (the import's, shared with its store), handed to
  // `sink` in the same order as each page is done.
  void CrawlProductsSideBySide(
      const std::string& cookie, int first, int last,
      platform::crawl::Politeness& politeness,
      const std::function<void(beans::ProductBean)>& sink) const;

  // Fetches the detail of every distinct id of `ids` on `client` and
  // returns the valid ones in the order of first occurrence. The hooks it
  // adds are removed before it returns.
  std::vector<beans::ProductBean> StartCrawlDetail(
      platform::crawl::Client& client,
      const std::vector<beans::GoodsID>& ids) const;
};

}  // namespace colly_service
