#include "controller/controller.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>

#include "beans/shop_host.hpp"
#include "platform/http/blocking.hpp"
#include "platform/log/duration.hpp"
#include "platform/log/logger.hpp"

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

}  // namespace

Controller::Controller(const services::ProductService& store)
    : Controller(store, [](const std::string& cookie,
                           platform::crawl::Politeness* politeness) {
        return colly_service::TarvelCollyService().StartCrawlProduct(
            cookie, kFirstPage, kLastPage, politeness);
      }) {}

std::size_t Controller::RunImport(const std::string& cookie) const {
  const auto started = std::chrono::steady_clock::now();
  // Only where requests may run side by side: one at a time, the crawl and
  // every picture go as they always did. The crawl's back-offs hold for the
  // store's pictures too, and the store's own downloads (the pictures not
  // fetched ahead) count as one of the requests.
  const int concurrency = beans::ShopConcurrency().value_or(1);
  std::optional<platform::crawl::Politeness> politeness;
  if (concurrency > 1) politeness.emplace(concurrency);
  const std::vector<beans::ProductBean> details =
      crawl_(cookie, politeness ? &*politeness : nullptr);
  services::ImportTally tally;
  std::optional<services::PicturesAhead> ahead;
  if (politeness) ahead.emplace(details, concurrency - 1, *politeness);
  for (std::size_t i = 0; i < details.size(); ++i) {
    const beans::ProductBean& bean = details[i];
    bool went_in = false;
    try {
      went_in = store_.SaveProduct(&bean, &tally, ahead ? &*ahead : nullptr, i);
    } catch (...) {
      // The store has rolled the product back and logged it; one bad
      // product never ends an import or a worker.
      platform::log::Logf(
          "GetData: storing goods {} ended with an unexpected "
          "failure: {}; going on with the next product",
          bean.Source, platform::ExceptionText(std::current_exception()));
    }
    if (ahead) ahead->Ended(i, went_in);
  }
  platform::log::PrintLine(
      fmt::format("import: {} details crawled, {} products stored, {} already "
                  "stored, {} "
                  "failed, {} pictures saved, {} pictures failed, in {}",
                  details.size(), tally.stored, tally.already, tally.failed,
                  tally.pictures_saved, tally.pictures_failed,
                  platform::log::DurationText(std::chrono::steady_clock::now() -
                                              started)),
      platform::log::Keep::kAlways);
  return details.size();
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
