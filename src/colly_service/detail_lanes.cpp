#include "colly_service/detail_lanes.hpp"

#include <utility>

#include "colly_service/pages.hpp"
#include "colly_service/parse.hpp"

namespace colly_service {

using platform::crawl::Client;
using platform::crawl::Politeness;
using platform::crawl::Reply;
using platform::crawl::Request;

// One detail client, and the visit under way on it.
struct DetailLanes::Lane {
  std::unique_ptr<Client> client;
  CrawlStep* step = nullptr;
  Politeness::Answer answer;

  void Visit(const std::string& url, CrawlStep& into, Politeness& politeness) {
    politeness.Send(url, [&] {
      into.lines.Discard();
      into.detail.reset();
      into.unread = false;
      answer = {};
      step = &into;
      // Failures have been recorded by the hooks.
      (void)client->Visit(url);
      step = nullptr;
      return answer;
    });
  }
};

DetailLanes::DetailLanes(std::vector<std::unique_ptr<Client>> clients,
                         Politeness& politeness,
                         platform::threads::StartSeam seam)
    : politeness_(politeness), threads_("detail lanes", std::move(seam)) {
  for (std::unique_ptr<Client>& client : clients) {
    auto lane = std::make_unique<Lane>();
    Lane* l = lane.get();
    client->UseCookies(&cookies_);
    client->OnRequest([l](Request& request) {
      l->step->lines.Print("详情地址： " + request.url);
    });
    client->OnReply([l](const Reply& reply) {
      l->answer.status = reply.status;
      beans::ProductBean bean;
      if (platform::Error err = ParseProductBean(reply.body, bean)) {
        l->step->lines.Print("解析商品信息失败: " + err.ToString());
        l->step->unread = !ReplyWasRead(err);
        return;
      }
      l->step->detail = std::move(bean);
    });
    client->OnError([l](const Reply& reply, const platform::Error& err) {
      l->answer = {reply.status, reply.headers.Get("Retry-After")};
      l->step->lines.Log(RequestFailureLine(reply, err));
      l->step->unread = true;
    });
    lane->client = std::move(client);
    lanes_.push_back(std::move(lane));
  }
  threads_.Start(
      lanes_.size(), [this](std::size_t i) { Serve(*lanes_[i]); },
      [this](std::exception_ptr failure) { LoseLane(std::move(failure)); });
}

DetailLanes::~DetailLanes() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  threads_.Join();
}

std::vector<CrawlStep> DetailLanes::Visit(
    const std::vector<std::string>& urls) {
  std::vector<CrawlStep> steps(urls.size());
  std::unique_lock lock(mu_);
  if (lost_) std::rethrow_exception(lost_);
  urls_ = &urls;
  steps_ = &steps;
  next_ = taken_ = done_ = 0;
  failure_ = nullptr;
  work_.notify_all();
  done_cv_.wait(lock, [&] { return next_ == urls.size() && done_ == taken_; });
  urls_ = nullptr;
  steps_ = nullptr;
  if (failure_) std::rethrow_exception(failure_);
  if (lost_) std::rethrow_exception(lost_);
  return steps;
}

void DetailLanes::LoseLane(std::exception_ptr failure) {
  {
    std::lock_guard lock(mu_);
    if (!lost_) lost_ = std::move(failure);
    if (urls_ != nullptr) next_ = urls_->size();
  }
  done_cv_.notify_one();
}

void DetailLanes::Serve(Lane& lane) {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [this] {
      return stopping_ || (urls_ != nullptr && next_ < urls_->size());
    });
    if (stopping_) return;
    const std::size_t k = next_++;
    ++taken_;
    const std::string& url = (*urls_)[k];
    CrawlStep& step = (*steps_)[k];
    lock.unlock();
    std::exception_ptr failure;
    try {
      lane.Visit(url, step, politeness_);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    if (failure) {
      if (!failure_) failure_ = failure;
      next_ = urls_->size();  // the visits not taken yet are not made
    }
    ++done_;
    if (next_ == urls_->size() && done_ == taken_) done_cv_.notify_one();
  }
}

}  // namespace colly_service
