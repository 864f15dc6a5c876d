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
};

// Takes a crawl's steps, in crawl order, on the crawl's thread. False stops
// the crawl: whoever takes its steps has stopped.
using StepSink = std::function<bool(CrawlStep step)>;

}  // namespace colly_service
