#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "colly_service/tarvel_colly_service.hpp"
#include "platform/crawl/politeness.hpp"
#include "platform/error.hpp"
#include "platform/http/context.hpp"
#include "services/product_service.hpp"

namespace controller {

// The goods-list pages of the store that an import crawls, both included.
inline constexpr int kFirstPage = 121;
inline constexpr int kLastPage = 187;

// Imports that run at once in one worker. Each running import holds a
// thread, its crawl clients and, while it stores, a database connection,
// and crawls the whole page range at the back office; GET /data needs no
// credentials, so a flood of requests must not start as many imports. The
// requests beyond this number wait, in order of arrival, for a running
// import to end, and then run their own whole import.
inline constexpr int kImportsAtOnce = 4;

// Products one import stores side by side with SHOP_CONCURRENCY above 1 (at
// most that many, and fewer on a small connection pool): enough that one
// product's checks and pictures go on while the products before it commit.
inline constexpr int kStoresAtOnce = 4;

// The text of the 500 reply to a GET /data whose import ended with an
// exception; the exception itself goes to the process log.
inline constexpr std::string_view kImportFailedText =
    "the import ended with an unexpected failure";

// The handlers of /data. Holds no state of its own, so any number of
// requests may use one instance at once.
class Controller {
 public:
  // What an import crawls with the session cookie: the shop's details.
  using Crawl =
      std::function<std::vector<beans::ProductBean>(const std::string& cookie)>;
  // The same with requests side by side under the import's politeness,
  // each detail handed to the sink in crawl order as soon as its page is
  // done.
  using Sink = std::function<void(beans::ProductBean)>;
  using StreamingCrawl = std::function<void(
      const std::string& cookie, platform::crawl::Politeness& politeness,
      const Sink& sink)>;

  // On the process's one product store.
  Controller() : Controller(services::NewProductService()) {}
  explicit Controller(const services::ProductService& store);
  // With a crawl of its own instead of the back office's (tests); the
  // store then waits for the whole crawl also with SHOP_CONCURRENCY above 1.
  Controller(const services::ProductService& store, Crawl crawl,
             StreamingCrawl streaming = {})
      : store_(store),
        crawl_(std::move(crawl)),
        streaming_(std::move(streaming)) {}

  // GET /data: runs one whole import, off the worker's event loop so that
  // the worker goes on serving meanwhile (at most kImportsAtOnce at once;
  // the others wait for their turn), and replies with the number of
  // product details crawled. The session cookie is read from SHOP_COOKIE at
  // each request; without it nothing is sent to the back office and the
  // reply is a 500 that says so. An exception that ends the import
  // (std::bad_alloc included) is logged and ends it with a 500 of
  // kImportFailedText; the worker goes on serving.
  platform::http::Task<platform::Error> GetData(platform::http::Context& ctx);

  // POST /data: acknowledges only.
  platform::http::Task<platform::Error> PostData(platform::http::Context& ctx);

  // The import itself, blocking: crawls the pages, stores every detail in
  // order, prints the summary line, and gives the number of details
  // crawled. With SHOP_CONCURRENCY above 1 the store begins with the first
  // details while the crawl goes on, and a few products are stored side by
  // side, their rows going in and committing in crawl order.
  std::size_t RunImport(const std::string& cookie) const;

 private:
  // Stores the import's detail `index`; true when its row went in.
  bool StoreOne(const beans::ProductBean& bean, services::ImportTally& tally,
                const services::StorePlace* place) const;
  // The import with requests side by side; gives the details crawled.
  std::size_t StoreWhileCrawling(const std::string& cookie, int concurrency,
                                 services::ImportTally& tally) const;

  const services::ProductService& store_;
  Crawl crawl_;
  StreamingCrawl streaming_;
};

}  // namespace controller
