#include "controller/controller.hpp"

#include <cstdlib>
#include <exception>

#include "platform/http/blocking.hpp"
#include "platform/log/logger.hpp"

namespace controller {

namespace {

std::string CookieSetting() {
  const char* cookie = std::getenv("SHOP_COOKIE");
  return cookie ? cookie : "";
}

// The threads that imports run on, made at the first import. Never
// destroyed: ending the process must not wait for imports that still run.
boost::asio::thread_pool& ImportThreads() {
  static auto* threads = new boost::asio::thread_pool(kImportsAtOnce);
  return *threads;
}

}  // namespace

platform::http::Task<platform::Error> Controller::GetData(
    platform::http::Context& ctx) {
  const std::string cookie = CookieSetting();
  if (cookie.empty()) {
    co_return platform::Error::WithCode(
        500,
        "SHOP_COOKIE is not set: give the store manager's session cookie in "
        "the environment or in .env");
  }
  std::size_t crawled = 0;
  bool failed = false;
  auto import = platform::http::RunBlockingOn(
      ImportThreads(), [this, &cookie, &crawled, &failed] {
        // Caught here, on the import's own thread, once the import's memory
        // has been given back: the reply must not depend on an exception
        // travelling to the event loop, and the connection must not end
        // without one.
        try {
          crawled = pipeline::RunImport(cookie, store_, settings_);
        } catch (...) {
          failed = true;
          platform::log::Logf(
              "GetData: the import ended with an unexpected failure: {}",
              platform::ExceptionText(std::current_exception()));
        }
      });
  co_await std::move(import);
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
