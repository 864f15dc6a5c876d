#include "controller/controller.hpp"

#include <cstdlib>
#include <exception>

#include "platform/http/blocking.hpp"
#include "platform/log/logger.hpp"

namespace controller {

namespace {

// Read at each import and kept nowhere else: it is a secret.
std::string CookieSetting(const std::string& variable) {
  const char* cookie = std::getenv(variable.c_str());
  return cookie ? cookie : "";
}

// The threads that imports run on, made with the first Controller. Never
// destroyed: ending the process must not wait for imports that still run.
boost::asio::thread_pool& ImportThreads() {
  static auto* threads = new boost::asio::thread_pool(kImportsAtOnce);
  return *threads;
}

}  // namespace

Controller::Controller(const services::ProductService& store,
                       pipeline::ImportSettings import_settings,
                       std::string cookie_variable)
    : store_(store),
      settings_(std::move(import_settings)),
      cookie_variable_(std::move(cookie_variable)) {
  // Made at start-up, where a failure to make them ends the start, and not
  // at the first import, where it would leave a request unanswered.
  (void)ImportThreads();
}

platform::http::Task<platform::Error> Controller::GetData(
    platform::http::Context& ctx) {
  const std::string cookie = CookieSetting(cookie_variable_);
  if (cookie.empty()) {
    co_return platform::Error::WithCode(
        500, cookie_variable_ +
                 " is not set: give the store manager's session cookie in "
                 "the environment or in .env");
  }
  std::size_t crawled = 0;
  bool failed = false;
  try {
    auto import = platform::http::RunBlockingOn(
        ImportThreads(), [this, &cookie, &crawled, &failed] {
          // Caught here, on the import's own thread, once the import's
          // memory has been given back: the reply must not depend on an
          // exception travelling to the event loop, and the connection
          // must not end without one.
          try {
            crawled = pipeline::RunImport(cookie, store_, settings_);
          } catch (...) {
            failed = true;
            platform::log::LogCaught(
                "GetData: the import ended with an unexpected failure",
                std::current_exception());
          }
        });
    co_await std::move(import);
  } catch (...) {
    // The import could not even be handed to its thread (no memory): it
    // answers all the same.
    failed = true;
    platform::log::LogCaught(
        "GetData: the import ended with an unexpected failure",
        std::current_exception());
  }
  if (failed) {
    co_return platform::Error::WithCode(500, std::string(kImportFailedText));
  }
  co_return platform::http::SendJson(ctx, crawled);
}

platform::http::Task<platform::Error> Controller::PostData(
    platform::http::Context& ctx) {
  ctx.SetStatus(201);
  ctx.SetBody("Data saved successfully");
  co_return platform::Error();
}

}  // namespace controller
