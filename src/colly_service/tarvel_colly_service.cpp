#include "colly_service/tarvel_colly_service.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "colly_service/pages.hpp"
#include "colly_service/parse.hpp"
#include "colly_service/step_client.hpp"
#include "platform/log/logger.hpp"

namespace colly_service {
namespace {

using platform::crawl::Client;
using platform::crawl::Politeness;
using platform::crawl::Request;

// Only `first` is held against this bound: 180 to 190 is accepted and visits 188 to 190 too, while
// 188 to 190 gives nothing.
constexpr int kLastListPage = 187;

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 "
    "(KHTML, like Gecko) Chrome/137.0.0.0 Safari/537.36";

// Reads a list page's goods ids into `ids`, when the page can be read.
ReplyReader ListPageReader(std::vector<beans::GoodsID>& ids) {
  return [&ids](std::string_view body, CrawlStep& step) {
    if (platform::Error err = ParseGoodsIDs(body, ids)) {
      step.lines.Log("解析商品ID失败: " + err.ToString());
      step.unread = !ReplyWasRead(err);
    }
  };
}

}  // namespace

TarvelCollyService::TarvelCollyService(settings::BackOffice back_office)
    : back_office_(std::move(back_office)) {}

std::unique_ptr<Client> TarvelCollyService::initCollyCollector(
    const std::string& cookie) const {
  auto client =
      std::make_unique<Client>(settings::CrawlClientOptions(back_office_));
  std::string referer =
      "https://" + back_office_.host + "/shop/manage/goods/list";
  client->OnRequest([cookie, referer](Request& request) {
    request.headers.Set("User-Agent", std::string(kUserAgent));
    request.headers.Set("content-type", "application/json; charset=UTF-8");
    request.headers.Set("Accept", "application/json, text/plain, */*");
    request.headers.Set("Accept-Encoding", "gzip, deflate, br");
    request.headers.Set("Accept-Language",
                        "zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7");
    request.headers.Set("Referer", referer);
    request.headers.Set("X-Requested-With", "XMLHttpRequest");
    request.headers.Set("Cookie", cookie);
  });
  return client;
}

CrawlTally TarvelCollyService::StartCrawlProduct(const std::string& cookie,
                                                 int first, int last,
                                                 const CrawlSettings& settings,
                                                 const StepSink& sink) const {
  platform::log::PrintLine("Initializing StartCrawlProduct...");
  CrawlTally tally;
  if (first < 1 || first > kLastListPage || last < first) return tally;

  Politeness& politeness = *settings.politeness;
  StepClient list(initCollyCollector(cookie), "列表地址： ");
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < std::max(settings.lanes, 1); ++i) {
    clients.push_back(initCollyCollector(cookie));
    if (settings.detail_seam) clients.back()->OnRequest(settings.detail_seam);
  }
  DetailLanes details(std::move(clients), politeness, settings.thread_seam);

  std::vector<beans::GoodsID> ids;
  const ReplyReader read_ids = ListPageReader(ids);
  for (int page = first; page <= last; ++page) {
    CrawlStep step;
    ids.clear();
    list.Visit(ListPageUrl(back_office_.host, page), politeness, read_ids,
               step);
    ++tally.pages;
    tally.pages_unread += step.unread;
    if (!sink(std::move(step))) return tally;
    if (ids.empty()) continue;  // the page failed, and said so
    for (CrawlStep& detail : StartCrawlDetail(details, ids)) {
      tally.details_unread += detail.unread;
      if (!sink(std::move(detail))) return tally;
    }
  }
  return tally;
}

std::vector<CrawlStep> TarvelCollyService::StartCrawlDetail(
    DetailLanes& lanes, const std::vector<beans::GoodsID>& ids) const {
  CrawlStep opening;
  opening.lines.Print("StartCrawlDetail...");
  if (ids.empty()) {
    opening.lines.Print("没有商品ID");
    std::vector<CrawlStep> steps;
    steps.push_back(std::move(opening));
    return steps;
  }
  std::vector<std::string> urls;
  for (const std::string& id : DistinctIds(ids)) {
    urls.push_back(DetailPageUrl(back_office_.host, id));
  }
  std::vector<CrawlStep> visits = lanes.Visit(urls);
  std::vector<CrawlStep> steps;
  steps.reserve(visits.size() + 1);
  steps.push_back(std::move(opening));
  for (CrawlStep& visit : visits) steps.push_back(std::move(visit));
  return steps;
}

}  // namespace colly_service
