#include "controller/controller.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "beans/shop_host.hpp"
#include "platform/http/blocking.hpp"
#include "platform/log/duration.hpp"
#include "platform/log/logger.hpp"
#include "services/ordered_stores.hpp"

namespace controller {

namespace {

std::string CookieSetting() {
  const char* cookie = std::getenv("SHOP_COOKIE");
  return cookie ? cookie : "";
}

// The threads that imports run on, made at the first import. Never
// destroyed: ending the process must not wait for imports that still run.
boost::asio::thread_pool& ImportThreads() {
  static auto* threads = new boost::asio::thread_pool(kImportsAtOnce);
  return *threads;
}

// The details of an import on their way from the crawl to the store, in
// crawl order.
//
// Thread-safe: one thread pushes, one pops, under mu_.
class DetailQueue {
 public:
  void Push(beans::ProductBean bean) {
    {
      std::lock_guard lock(mu_);
      details_.push_back(std::move(bean));
    }
    ready_.notify_one();
  }
  // No more details will come.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_one();
  }
  // The next detail, waiting for it; nothing once closed and empty.
  std::optional<beans::ProductBean> Pop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [this] { return closed_ || !details_.empty(); });
    if (details_.empty()) return std::nullopt;
    beans::ProductBean bean = std::move(details_.front());
    details_.pop_front();
    return bean;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<beans::ProductBean> details_;
  bool closed_ = false;
};

}  // namespace

Controller::Controller(const services::ProductService& store)
    : Controller(
          store,
          [](const std::string& cookie) {
            return colly_service::TarvelCollyService().StartCrawlProduct(
                cookie, kFirstPage, kLastPage);
          },
          [](const std::string& cookie, platform::crawl::Politeness& politeness,
             const Sink& sink) {
            colly_service::TarvelCollyService().CrawlProductsSideBySide(
                cookie, kFirstPage, kLastPage, politeness, sink);
          }) {}

bool Controller::StoreOne(const beans::ProductBean& bean,
                          services::ImportTally& tally,
                          const services::StorePlace* place) const {
  try {
    return store_.SaveProduct(&bean, &tally, place);
  } catch (...) {
    // The store has rolled the product back and logged it; one bad
    // product never ends an import or a worker.
    platform::log::Logf(
        "GetData: storing goods {} ended with an unexpected "
        "failure: {}; going on with the next product",
        bean.Source, platform::ExceptionText(std::current_exception()));
    return false;
  }
}

std::size_t Controller::StoreWhileCrawling(const std::string& cookie,
                                           int concurrency,
                                           services::ImportTally& tally) const {
  // One politeness for the crawl and the pictures: its turns bound the
  // requests open at the back office, and a back-off holds for both. The
  // stores take a turn for each picture not fetched ahead.
  platform::crawl::Politeness politeness(concurrency);
  services::PicturesAhead ahead(concurrency - 1, politeness);
  DetailQueue queue;
  std::exception_ptr crawl_failure;
  std::jthread crawler([&] {
    try {
      streaming_(cookie, politeness, [&](beans::ProductBean bean) {
        ahead.Add(bean);
        queue.Push(std::move(bean));
      });
    } catch (...) {
      crawl_failure = std::current_exception();
    }
    queue.Close();
  });
  services::OrderedStores stores(
      store_.StoresSideBySide(std::min(concurrency, kStoresAtOnce),
                              kImportsAtOnce),
      &ahead,
      [this](const beans::ProductBean& bean, services::ImportTally& count,
             const services::StorePlace& place) {
        return StoreOne(bean, count, &place);
      });
  std::size_t crawled = 0;
  for (std::optional<beans::ProductBean> bean; (bean = queue.Pop());
       ++crawled) {
    stores.Add(std::move(*bean));
  }
  stores.Finish(tally);
  crawler.join();
  if (crawl_failure) std::rethrow_exception(crawl_failure);
  return crawled;
}

std::size_t Controller::RunImport(const std::string& cookie) const {
  const auto started = std::chrono::steady_clock::now();
  services::ImportTally tally;
  std::size_t crawled = 0;
  // One request at a time, the whole crawl comes first and the store after
  // it, as they always did.
  const int concurrency = beans::ShopConcurrency().value_or(1);
  if (concurrency > 1 && streaming_) {
    crawled = StoreWhileCrawling(cookie, concurrency, tally);
  } else {
    const std::vector<beans::ProductBean> details = crawl_(cookie);
    for (const beans::ProductBean& bean : details) {
      (void)StoreOne(bean, tally, nullptr);  // logged and counted
    }
    crawled = details.size();
  }
  platform::log::PrintLine(
      fmt::format("import: {} details crawled, {} products stored, {} already "
                  "stored, {} "
                  "failed, {} pictures saved, {} pictures failed, in {}",
                  crawled, tally.stored, tally.already, tally.failed,
                  tally.pictures_saved, tally.pictures_failed,
                  platform::log::DurationText(std::chrono::steady_clock::now() -
                                              started)),
      platform::log::Keep::kAlways);
  return crawled;
}

platform::http::Task<platform::Error> Controller::GetData(
    platform::http::Context& ctx) {
  const std::string cookie = CookieSetting();
  if (cookie.empty()) {
    co_return platform::Error::WithCode(
        500,
        "SHOP_COOKIE is not set: give the store manager's session cookie in "
        "the environment or in .env");
  }
  std::size_t crawled = 0;
  bool failed = false;
  auto import = platform::http::RunBlockingOn(
      ImportThreads(), [this, &cookie, &crawled, &failed] {
        // Caught here, on the import's own thread, once the crawl's memory
        // has been given back: the reply must not depend on an exception
        // travelling to the event loop, and the connection must not end
        // without one.
        try {
          crawled = RunImport(cookie);
        } catch (...) {
          failed = true;
          platform::log::Logf(
              "GetData: the import ended with an unexpected failure: {}",
              platform::ExceptionText(std::current_exception()));
        }
      });
  co_await std::move(import);
  if (failed) {
    co_return platform::Error::WithCode(500, std::string(kImportFailedText));
  }
  co_return platform::http::SendJson(ctx, crawled);
}

platform::http::Task<platform::Error> Controller::PostData(
    platform::http::Context& ctx) {
  ctx.SetStatus(201);
  ctx.SetBody("Data saved successfully");
  co_return platform::Error();
}

}  // namespace controller
