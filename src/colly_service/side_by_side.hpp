#pragma once

#include <functional>
#include <string>

#include "beans/product_bean.hpp"
#include "platform/crawl/politeness.hpp"

namespace colly_service {

class TarvelCollyService;

// The goods-list crawl of pages `first` to `last` with up to
// `politeness.allowed()` requests open at the back office at once: the
// details of each page side by side on `politeness.allowed()` clients made
// by `service` (each keeps its connection for the whole crawl), and the
// next list page beside them. The clients share their cookies as the two
// clients of the one-at-a-time crawl do: one store for the list pages, one
// for the details.
// Every line a visit prints waits until the visits before it have printed
// theirs, so the console, like the result, reads as the one-at-a-time crawl
// gives it.
//
// A 429 or 503 of the back office lowers the concurrency to half for the
// rest of the crawl, and the request is retried once after what its
// Retry-After says (at most 30 s); one line on the process log says so.
//
// Each page's valid details go to `sink` in order as soon as the page is
// done, so that the store can begin while the crawl goes on.
void CrawlSideBySide(const TarvelCollyService& service,
                     const std::string& cookie, int first, int last,
                     platform::crawl::Politeness& politeness,
                     const std::function<void(beans::ProductBean)>& sink);

}  // namespace colly_service
