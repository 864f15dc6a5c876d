#pragma once

#include <functional>
#include <optional>

#include "beans/product_bean.hpp"
#include "platform/log/lines.hpp"

namespace colly_service {

// One step of a crawl as it reaches the console and the store: a list
// page's visit, the start of a page's detail crawl, or a detail's visit.
// Its lines are held until the crawl hands the step on, in crawl order;
// a detail that was read and is valid travels with it.
struct CrawlStep {
  platform::log::Lines lines;
  std::optional<beans::ProductBean> detail;
  // The visit's request failed, or its reply could not be read. A list
  // page that lists no goods, and a detail that was read but is not
  // valid, were read.
  bool unread = false;
};

// How much of the back office a crawl could not read: without it, a crawl
// that reached nothing (a proxy that refuses it, an expired session) would
// look like a shop without goods.
struct CrawlTally {
  int pages = 0;  // list pages visited
  int pages_unread = 0;
  int details_unread = 0;
};

// Takes a crawl's steps, in crawl order, on the crawl's thread. False stops
// the crawl: whoever takes its steps has stopped.
using StepSink = std::function<bool(CrawlStep step)>;

}  // namespace colly_service
