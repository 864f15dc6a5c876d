#include "colly_service/side_by_side.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "colly_service/pages.hpp"
#include "colly_service/parse.hpp"
#include "colly_service/tarvel_colly_service.hpp"
#include "platform/crawl/client.hpp"
#include "platform/log/logger.hpp"

namespace colly_service {
namespace {

using platform::crawl::Client;
using platform::crawl::Politeness;
using platform::crawl::Reply;
using platform::crawl::Request;

// What one visit printed and brought back, held until the visits before it
// have printed theirs.
struct Visit {
  struct Line {
    bool process_log = false;  // standard error, else standard output
    std::string text;
  };
  std::vector<Line> lines;
  bool replied = false;  // the reply hooks ran
  int status = 0;
  std::string retry_after;
  bool list = false;                       // a list page, else a detail
  std::string body;                        // a list page's reply
  std::optional<beans::ProductBean> bean;  // a valid detail

  void Print() const {
    for (const Line& line : lines) {
      if (line.process_log) {
        platform::log::Log(line.text);
      } else {
        platform::log::PrintLine(line.text);
      }
    }
  }
};

void ReadDetail(const Reply& reply, Visit& visit) {
  beans::ProductBean bean;
  if (platform::Error err = ParseProductBean(reply.body, bean)) {
    visit.lines.push_back({false, "解析商品信息失败: " + err.ToString()});
    return;
  }
  visit.bean = std::move(bean);
}

// The cookies of one crawl's lanes. The one-at-a-time crawl fetches its
// list pages and its details on two clients, each with a cookie store of
// its own: so do the lanes, a store for all list pages and one for all
// details, whichever lane sends them.
//
// Thread-safe: the stores are.
struct CrawlCookies {
  platform::crawl::SharedCookieJar list;
  platform::crawl::SharedCookieJar details;
};

// One crawl client whose hooks write into the visit under way on it, a list
// page's or a detail's.
//
// Not thread-safe: used by one thread at a time.
class Lane {
 public:
  Lane(std::unique_ptr<Client> client, CrawlCookies& cookies)
      : client_(std::move(client)), cookies_(cookies) {
    client_->OnRequest([this](Request& request) {
      visit_->lines.push_back(
          {false,
           (visit_->list ? "列表地址： " : "详情地址： ") + request.url});
    });
    client_->OnReply([this](const Reply& reply) {
      visit_->replied = true;
      visit_->status = reply.status;
      if (visit_->list) {
        visit_->body = reply.body;
      } else {
        ReadDetail(reply, *visit_);
      }
    });
    client_->OnError([this](const Reply& reply, const platform::Error& err) {
      visit_->status = reply.status;
      visit_->retry_after = reply.headers.Get("Retry-After");
      visit_->lines.push_back(
          {true, fmt::format("详情页请求失败: {}, URL: {}\n", err.ToString(),
                             reply.request.url)});
    });
  }

  // Visits `url` into `visit`, once more after a back-off.
  void Fetch(const std::string& url, Visit& visit, Politeness& politeness) {
    int sent_at = politeness.allowed();
    Run(url, visit, politeness);
    if (politeness.BackOff(visit.status, visit.retry_after, sent_at, url)) {
      // The retry's lines stand for the request: it is printed once.
      const bool list = visit.list;
      visit = Visit();
      visit.list = list;
      Run(url, visit, politeness);
    }
  }

 private:
  void Run(const std::string& url, Visit& visit, Politeness& politeness) {
    Politeness::Turn turn(politeness);
    client_->UseCookies(visit.list ? &cookies_.list : &cookies_.details);
    visit_ = &visit;
    // Failures have been recorded by the hooks.
    (void)client_->Visit(url);
    visit_ = nullptr;
  }

  std::unique_ptr<Client> client_;
  CrawlCookies& cookies_;
  Visit* visit_ = nullptr;
};

class SideBySideCrawl {
 public:
  SideBySideCrawl(const TarvelCollyService& service, const std::string& cookie,
                  Politeness& politeness)
      : politeness_(politeness) {
    for (int i = 0; i < politeness.allowed(); ++i) {
      details_.push_back(
          std::make_unique<Lane>(service.initCollyCollector(cookie), cookies_));
    }
  }

  // Crawls list pages `first` to `last` and hands each page's valid
  // details to `sink`, the page's in order, before the next page's.
  void Pages(int first, int last,
             const std::function<void(beans::ProductBean)>& sink) {
    Visit list = FetchList(first);
    for (int page = first;; ++page) {
      // The next list page, fetched beside this page's details. Its lines
      // wait until this page's have printed.
      Visit next;
      next.list = true;
      bool next_fetched = false;
      std::vector<beans::ProductBean> products;
      list.Print();
      if (std::optional<std::vector<beans::GoodsID>> ids = ReadIds(list)) {
        list = Visit();  // its body is no longer needed
        next_fetched =
            Details(*ids, page < last ? page + 1 : 0, next, products);
      }
      for (beans::ProductBean& bean : products) sink(std::move(bean));
      if (page == last) return;
      list = next_fetched ? std::move(next) : FetchList(page + 1);
    }
  }

 private:
  // On the first lane, alone: as many connections as requests at once, not
  // one more for the list.
  Visit FetchList(int page) {
    Visit visit;
    visit.list = true;
    details_[0]->Fetch(ListPageUrl(page), visit, politeness_);
    return visit;
  }

  // The goods ids of a list page's reply; nothing when it failed or does
  // not parse, which has been reported then.
  static std::optional<std::vector<beans::GoodsID>> ReadIds(const Visit& list) {
    if (!list.replied) return std::nullopt;
    std::vector<beans::GoodsID> ids;
    if (platform::Error err = ParseGoodsIDs(list.body, ids)) {
      platform::log::Log("解析商品ID失败: " + err.ToString());
      return std::nullopt;
    }
    return ids;
  }

  // Fetches the details of `ids` side by side, and list page `next_page`
  // (0: none) into `next_list` as one of them, so that the next page's
  // details need not wait a round trip for their list. Returns whether it
  // fetched `next_list`: not when there is no detail to fetch.
  bool Details(const std::vector<beans::GoodsID>& ids, int next_page,
               Visit& next_list, std::vector<beans::ProductBean>& products) {
    platform::log::PrintLine("StartCrawlDetail...");
    if (ids.empty()) {
      platform::log::PrintLine("没有商品ID");
      return false;
    }
    std::vector<std::string> distinct = DistinctIds(ids);
    std::vector<Visit> visits(distinct.size());
    struct Job {
      std::string url;
      Visit* visit;
    };
    std::vector<Job> jobs;
    // The list page first: its reply is in by the time the last details
    // of this page come.
    if (next_page != 0) jobs.push_back({ListPageUrl(next_page), &next_list});
    for (size_t i = 0; i < distinct.size(); ++i) {
      jobs.push_back({DetailPageUrl(distinct[i]), &visits[i]});
    }
    std::atomic<size_t> next{0};
    // Lane i serves while the concurrency allows i + 1 requests; a lowered
    // concurrency lets the lanes above it finish their visit and stop.
    auto serve = [&](size_t lane) {
      while (static_cast<int>(lane) < politeness_.allowed()) {
        size_t k = next.fetch_add(1);
        if (k >= jobs.size()) return;
        details_[lane]->Fetch(jobs[k].url, *jobs[k].visit, politeness_);
      }
    };
    size_t lanes = std::min<size_t>(politeness_.allowed(), jobs.size());
    std::vector<std::jthread> threads;
    for (size_t lane = 1; lane < lanes; ++lane)
      threads.emplace_back(serve, lane);
    serve(0);
    threads.clear();  // joins
    for (Visit& visit : visits) {
      visit.Print();
      if (visit.bean) products.push_back(std::move(*visit.bean));
    }
    return next_page != 0;
  }

  Politeness& politeness_;
  CrawlCookies cookies_;  // before the lanes, which use it
  std::vector<std::unique_ptr<Lane>> details_;
};

}  // namespace

void CrawlSideBySide(const TarvelCollyService& service,
                     const std::string& cookie, int first, int last,
                     Politeness& politeness,
                     const std::function<void(beans::ProductBean)>& sink) {
  SideBySideCrawl crawl(service, cookie, politeness);
  crawl.Pages(first, last, sink);
}

}  // namespace colly_service
