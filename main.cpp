// The service's entry. Every process, the parent and each worker, runs the
// whole start-up below; the parent then starts and supervises the workers,
// and the workers serve.
//
// Start-up order:
//   1. the product store's start-up step: the settings file, the database
//      pool and the query layer's defaults (a failure exits with status 2);
//   2. the process's one product store;
//   3. the HTTP server and its request logger;
//   4. .env (a failure exits with status 1);
//   5. the routes, PORT, and listening, which only returns with an error.
#include <signal.h>

#include <cstdlib>
#include <span>
#include <string>

#include "beans/shop_host.hpp"
#include "controller/controller.hpp"
#include "platform/dotenv/dotenv.hpp"
#include "platform/http/prefork.hpp"
#include "platform/http/request_logger.hpp"
#include "platform/http/server.hpp"
#include "platform/log/logger.hpp"
#include "services/init.hpp"
#include "services/product_service.hpp"

namespace {

namespace http = platform::http;
using platform::log::Log;

std::string PortSetting() {
  const char* port = std::getenv("PORT");
  return port != nullptr && *port != '\0' ? port : "3000";
}

}  // namespace

int main(int argc, char** argv) {
  // A client or a log reader that goes away must not end the process: a
  // failed write is reported where it happens instead.
  ::signal(SIGPIPE, SIG_IGN);
  http::StartWorkerWatchdog();

  // Settings file, database pool and the query layer's defaults; exits with
  // status 2 on failure, before .env is even read.
  services::InitStore();
  // The one product store of the process, before any request can ask.
  services::NewProductService();

  http::Server app;
  http::RequestLogger request_logger;
  app.Use(request_logger.AsStage());

  if (platform::dotenv::Load(".env")) {
    Log("Error loading .env file");
    return 1;
  }
  if (beans::ShopHost().empty()) {
    Log("SHOP_HOST is not set: give the shop back office's host (host or "
        "host:port) in the environment or in .env");
    return 1;
  }

  controller::Controller controller;
  app.Get("/data", [&controller](http::Context& ctx) {
    return controller.GetData(ctx);
  });
  app.Post("/data", [&controller](http::Context& ctx) {
    return controller.PostData(ctx);
  });

  platform::Error err = http::ListenPrefork(app, ":" + PortSetting(),
                                            std::span<char* const>(argv, argc));
  Log(err.ToString());
  return 1;
}
