#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "pipeline/import.hpp"
#include "platform/error.hpp"
#include "platform/http/context.hpp"
#include "services/product_service.hpp"
#include "settings/settings.hpp"

namespace controller {

// The goods-list pages of the store that an import crawls, both included.
inline constexpr int kFirstPage = 121;
inline constexpr int kLastPage = 187;

// Imports that run at once in one worker. Each running import holds a
// thread, its crawl clients and, while it stores, database connections,
// and crawls the whole page range at the back office; GET /data needs no
// credentials, so a flood of requests must not start as many imports. The
// requests beyond this number wait, in order of arrival, for a running
// import to end, and then run their own whole import.
inline constexpr int kImportsAtOnce = 4;

// The text of the 500 reply to a GET /data whose import ended with an
// exception; the exception itself goes to the process log.
inline constexpr std::string_view kImportFailedText =
    "the import ended with an unexpected failure";

// The handlers of /data. Holds no state of its own, so any number of
// requests may use one instance at once.
class Controller {
 public:
  // Imports into `store` as the service's `settings` say: from the back
  // office they name, with as many requests open there at once, with the
  // session cookie of the variable they name.
  Controller(const services::ProductService& store,
             const settings::Settings& settings)
      : Controller(store, ImportOf(settings), settings.cookie_variable) {}
  // With import settings of its own (tests: seams, other pages), the
  // session cookie read from `cookie_variable`.
  Controller(const services::ProductService& store,
             pipeline::ImportSettings import_settings,
             std::string cookie_variable = settings::kCookieVariable);

  // GET /data: runs one whole import (pipeline::RunImport), off the
  // worker's event loop so that the worker goes on serving meanwhile (at
  // most kImportsAtOnce at once; the others wait for their turn), and
  // replies with the number of product details crawled. The session cookie
  // is read from its variable (SHOP_COOKIE) at each request; without it
  // nothing is sent to the back office and the reply is a 500 that says
  // so. An exception that ends the import (std::bad_alloc included), on
  // whichever of its threads, is logged and ends it with a 500 of
  // kImportFailedText; the worker goes on serving.
  platform::http::Task<platform::Error> GetData(platform::http::Context& ctx);

  // POST /data: acknowledges only.
  platform::http::Task<platform::Error> PostData(platform::http::Context& ctx);

 private:
  static pipeline::ImportSettings ImportOf(const settings::Settings& s) {
    pipeline::ImportSettings import_settings;
    import_settings.first_page = kFirstPage;
    import_settings.last_page = kLastPage;
    import_settings.concurrency = s.concurrency;
    import_settings.back_office = s.back_office;
    return import_settings;
  }

  const services::ProductService& store_;
  pipeline::ImportSettings settings_;
  const std::string cookie_variable_;
};

}  // namespace controller
