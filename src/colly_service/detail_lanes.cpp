/*
 * Visits a batch of addresses on several lanes, each with its own client but all sharing one set
 * of cookies. Visit publishes the batch, the lanes take its addresses in turn, and each result
 * lands at its address's index, so the order holds whichever reply comes first.
 */
#include "colly_service/detail_lanes.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include "colly_service/parse.hpp"

namespace colly_service {
namespace {

// The detail of a reply, when it can be read and is valid.
void ReadDetail(std::string_view body, CrawlStep& step) {
  beans::ProductBean bean;
  if (platform::Error err = ParseProductBean(body, bean)) {
    step.lines.Print("解析商品信息失败: " + err.ToString());
    step.unread = !ReplyWasRead(err);
    return;
  }
  step.detail = std::move(bean);
}

}  // namespace

DetailLanes::DetailLanes(
    std::vector<std::unique_ptr<platform::crawl::Client>> clients,
    platform::crawl::Politeness& politeness, platform::threads::StartSeam seam)
    : politeness_(politeness),
      visiting_(clients.size()),
      lanes_("detail lanes", std::move(seam)) {
  for (std::unique_ptr<platform::crawl::Client>& client : clients) {
    client->UseCookies(&cookies_);
    clients_.push_back(
        std::make_unique<StepClient>(std::move(client), "详情地址： "));
  }
  platform::threads::Lanes::Work work;
  work.take = [this](std::size_t lane) { return TakeVisit(lane); };
  work.run = [this](std::size_t lane) {
    const Visiting& visit = visiting_[lane];
    clients_[lane]->Visit(*visit.url, politeness_, ReadDetail, *visit.step);
  };
  // Started last: the lanes index clients_, which must not grow once they run.
  lanes_.Start(clients_.size(), std::move(work));
}

std::vector<CrawlStep> DetailLanes::Visit(
    const std::vector<std::string>& urls) {
  std::vector<CrawlStep> steps(urls.size());
  platform::threads::Lanes::Locked locked = lanes_.Lock();
  urls_ = &urls;
  steps_ = &steps;
  next_ = 0;
  locked.WakeLanes();
  // After a failure, addresses may remain untaken, but visits under way must still end: they write
  // into `steps`, which this call owns.
  locked.Wait([&] {
    return (next_ == urls.size() || locked.failure()) &&
           locked.under_way() == 0;
  });
  urls_ = nullptr;
  steps_ = nullptr;
  if (std::exception_ptr failure = locked.failure()) {
    std::rethrow_exception(failure);
  }
  return steps;
}

// With 3 addresses, next_ hands out 0, 1 and 2, then the answer is false; between batches urls_ is
// null.
bool DetailLanes::TakeVisit(std::size_t lane) {
  if (urls_ == nullptr || next_ == urls_->size()) return false;
  visiting_[lane] = {&(*urls_)[next_], &(*steps_)[next_]};
  ++next_;
  return true;
}

}  // namespace colly_service
