#pragma once

#include <cstddef>
#include <string>

#include "pipeline/pictures_ahead.hpp"
#include "platform/crawl/client.hpp"
#include "platform/threads/thread_group.hpp"
#include "services/product_service.hpp"
#include "settings/settings.hpp"

namespace pipeline {

struct ImportSettings {
  int first_page = 0;
  int last_page = 0;
  // Requests open at the back office at once (SHOP_CONCURRENCY).
  int concurrency = 1;
  // Where the back office is, and how its list pages, details and
  // pictures are fetched.
  settings::BackOffice back_office;
  // Run on the crawl's detail lanes and on the picture lanes before each
  // request; tests make them fail.
  platform::crawl::RequestHook detail_seam;
  PicturesAhead::Seam picture_seam;
  // Runs before each thread of the import's own is started (the detail
  // lanes, the picture lanes, the store's stations); tests make a start
  // fail.
  platform::threads::StartSeam thread_seam;
};

// One whole import, on the calling thread and threads of its own: crawls
// the goods-list pages and their details, stores every valid detail through
// `service`, prints the summary line (and, when list pages or details
// could not be read, a line that says how many), and gives the number of
// details crawled. It runs as this picture shows, whatever the concurrency:
//
//   crawl (this thread):            store (Store): the products in crawl
//   a list page, then its     --->  order through its stations, one after
//   details side by side on         the other at each (Conveyor)
//   the detail lanes, each                    ^
//   page's steps in order                     | taken at their turn
//                                   pictures fetched ahead (PicturesAhead)
//
// With one request at a time there is one detail lane, nothing is fetched
// ahead, and the store begins once the crawl is done and stores one
// product after the other: the requests, rows, files and lines of the
// one-at-a-time import. With more, the store begins with the first detail
// and runs products side by side; the order of rows, ids, commits and
// lines stays that of one at a time.
//
// Every thread of the import hands what it throws to this call, which
// stops the import and throws it on; so does a thread that cannot be
// started, once those started before it have ended.
std::size_t RunImport(const std::string& cookie,
                      const services::ProductService& service,
                      const ImportSettings& settings);

}  // namespace pipeline
