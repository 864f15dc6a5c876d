#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "colly_service/crawl_step.hpp"
#include "platform/crawl/client.hpp"
#include "platform/crawl/politeness.hpp"

namespace colly_service {

// Reads the body of a reply into the step of its visit, and wherever else
// what it reads goes (a list page's goods ids).
using ReplyReader = std::function<void(std::string_view body, CrawlStep&)>;

// A crawl client whose hooks write into the step of the visit under way:
// the request's line, the failure's line, and what the visit's reader
// makes of the reply. The list client of a crawl is one, and so is each
// detail lane's client.
//
// Not thread-safe: used by one thread at a time, as its client is.
class StepClient {
 public:
  // `client` carries the crawl's header hook; each request prints
  // `request_prefix` followed by its URL ("列表地址： https://...").
  StepClient(std::unique_ptr<platform::crawl::Client> client,
             std::string request_prefix);
  StepClient(const StepClient&) = delete;
  StepClient& operator=(const StepClient&) = delete;

  // Visits `url` with a turn of `politeness` into `step`: its lines, and
  // what `read` makes of the reply. A visit that got no reply to read (the
  // request failed, or its body could not be read as text) is unread. A
  // reply that says the back office is busy is asked again once, as the
  // politeness says, and the second try's lines stand for both.
  void Visit(const std::string& url, platform::crawl::Politeness& politeness,
             const ReplyReader& read, CrawlStep& step);

 private:
  // The visit under way.
  struct Current {
    CrawlStep* step;
    const ReplyReader* read;
    platform::crawl::Politeness::Answer answer;
    bool replied = false;
  };
  platform::crawl::Politeness::Answer Try(const std::string& url,
                                          Current& current);

  std::unique_ptr<platform::crawl::Client> client_;
  Current* current_ = nullptr;  // while a visit is under way
};

}  // namespace colly_service
