#include "pipeline/import.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "colly_service/tarvel_colly_service.hpp"
#include "pipeline/store.hpp"
#include "platform/log/duration.hpp"
#include "platform/log/logger.hpp"

namespace pipeline {

std::size_t RunImport(const std::string& cookie,
                      const services::ProductService& service,
                      const ImportSettings& settings) {
  const auto started = std::chrono::steady_clock::now();
  const int concurrency = std::max(settings.concurrency, 1);
  // One politeness for the crawl and the pictures: its turns bound the
  // requests open at the back office, and a back-off holds for both.
  platform::crawl::Politeness politeness(concurrency);
  Store store(service, settings.back_office, concurrency, politeness,
              settings.picture_seam, settings.thread_seam);

  colly_service::CrawlSettings crawl;
  crawl.lanes = concurrency;
  crawl.politeness = &politeness;
  crawl.detail_seam = settings.detail_seam;
  crawl.thread_seam = settings.thread_seam;
  std::size_t crawled = 0;
  colly_service::CrawlTally unread;
  const colly_service::TarvelCollyService crawler(settings.back_office);
  try {
    unread = crawler.StartCrawlProduct(
        cookie, settings.first_page, settings.last_page, crawl,
        [&](colly_service::CrawlStep step) {
          step.lines.WriteOut();
          if (!step.detail) return true;
          ++crawled;
          return store.Add(std::move(*step.detail));
        });
  } catch (...) {
    store.Fail(std::current_exception());
  }
  store.Close();
  const services::ImportTally tally = store.Finish();

  std::string lines = platform::log::PrintEntry(fmt::format(
      "import: {} details crawled, {} products stored, {} already stored, {} "
      "failed, {} pictures saved, {} pictures failed, in {}",
      crawled, tally.stored, tally.already, tally.failed, tally.pictures_saved,
      tally.pictures_failed,
      platform::log::DurationText(std::chrono::steady_clock::now() - started)));
  // Scripts read the line above as it stands; what could not be read goes
  // on a line of its own right after it, so that a crawl that reached
  // nothing is told apart from a shop without goods.
  if (unread.pages_unread > 0 || unread.details_unread > 0) {
    lines += platform::log::PrintEntry(fmt::format(
        "import: {} of {} list pages and {} details could not be read",
        unread.pages_unread, unread.pages, unread.details_unread));
  }
  // One entry, so that no other line comes between the two; console lines
  // are best effort.
  (void)platform::log::Stdout().Write(lines, platform::log::Keep::kAlways);
  return crawled;
}

}  // namespace pipeline
