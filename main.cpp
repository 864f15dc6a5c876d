// The service's entry. Every process, the parent and each worker, runs the
// whole start-up below; the parent then starts and supervises the workers,
// and the workers serve.
//
// Start-up order:
//   0. few malloc arenas, closed standard descriptors onto /dev/null, and
//      the console threads that write standard output and standard error;
//   1. the product store's start-up step: the settings file, the database
//      pool and the query layer's defaults (a failure exits with status 2),
//      and in the parent a warning when a Galera cluster lacks the key of
//      config/cluster.sql;
//   2. the process's one product store;
//   3. the HTTP server and its request logger;
//   4. .env (a failure exits with status 1), then the settings, read once
//      from the environment and handed to whatever needs them: SHOP_HOST
//      required, SHOP_CONCURRENCY 1 to 64 and PORT a whole number from 1 to
//      65535 (else status 1);
//   5. the routes, in the parent what a killed process left below the
//      pictures (part files of downloads, pictures of stores that never
//      committed), and listening, which only returns with an error.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <span>
#include <string>

#include "controller/controller.hpp"
#include "platform/dotenv/dotenv.hpp"
#include "platform/http/colour.hpp"
#include "platform/http/prefork.hpp"
#include "platform/http/request_logger.hpp"
#include "platform/http/server.hpp"
#include "platform/log/console.hpp"
#include "platform/log/logger.hpp"
#include "services/init.hpp"
#include "services/product_service.hpp"
#include "settings/settings.hpp"

namespace {

namespace http = platform::http;
using platform::log::Log;

// Imports run up to hundreds of threads (the lanes and stations of
// imports side by side, at 64 requests at once), and glibc gives threads
// malloc arenas of their own, up to 8 for each processor of the machine,
// each reserving 64 MiB of address space: 7.5 GiB on 15 processors, more
// than the threads' stacks. A worker runs on one processor, where its
// threads take turns anyway; two arenas serve them, with one to turn to
// while a thread holds the other.
constexpr int kMallocArenas = 2;

// Descriptors 0, 1 and 2 that the caller closed are opened on /dev/null, so
// that the next descriptor the process opens (a database connection) is
// never taken for standard output or standard error.
void OpenMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // open() takes the lowest free descriptor, which is `fd`.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd && opened >= 0) ::close(opened);
  }
}

std::string Counted(int n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

void LogSwept(const services::SweptFiles& swept) {
  if (swept.part_files > 0) {
    Log("removed " + Counted(swept.part_files, "part file", "part files") +
        " of picture downloads that never finished");
  }
  if (swept.pictures > 0 || swept.directories > 0) {
    Log("removed " + Counted(swept.pictures, "picture", "pictures") + " and " +
        Counted(swept.directories, "product directory", "product directories") +
        " that stores which ended with their process never committed");
  }
}

int Run(int argc, char** argv) {
  OpenMissingStandardDescriptors();
  // A client or a log reader that goes away must not end the process: a
  // failed write is reported where it happens instead.
  ::signal(SIGPIPE, SIG_IGN);
  // From here on no line waits on the console: a stdout nobody reads costs
  // lines, never requests.
  platform::log::StartConsole();
  http::StartWorkerWatchdog();

  // Settings file, database pool and the query layer's defaults; exits with
  // status 2 on failure, before .env is even read. The parent also checks
  // the catalogue's set-up for a cluster, so a warning shows once.
  services::InitStore(/*check_cluster=*/!http::IsWorker());
  // The one product store of the process, before any request can ask.
  services::NewProductService();

  http::Server app;
  http::RequestLogger request_logger;
  app.Use(request_logger);

  if (platform::dotenv::Load(".env")) {
    Log("Error loading .env file");
    return 1;
  }
  // Read once, after .env, and never again: nothing below reads a setting
  // from the environment but the session cookie, at each import.
  const auto [settings, settings_err] = settings::FromEnvironment();
  if (settings_err) {
    Log(settings_err.ToString());
    return 1;
  }
  const bool colour = http::ColourWanted(settings.term, settings.no_color);
  request_logger.UseColour(colour);

  controller::Controller controller(services::NewProductService(), settings);
  app.Get("/data", [&controller](http::Context& ctx) {
    return controller.GetData(ctx);
  });
  app.Post("/data", [&controller](http::Context& ctx) {
    return controller.PostData(ctx);
  });

  // Once per start, before any worker downloads: what another live
  // instance sharing media/ is storing stays, what a dead one left goes.
  if (!http::IsWorker()) {
    LogSwept(services::NewProductService().RemoveLeftFiles());
  }
  platform::Error err = http::ListenPrefork(
      app, ":" + settings.port, std::span<char* const>(argv, argc), colour);
  Log(err.ToString());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Before threads of the process's own take arenas of their own.
  ::mallopt(M_ARENA_MAX, kMallocArenas);
  try {
    return Run(argc, argv);
  } catch (...) {
    // What nothing below handled (no thread to spare for the request log's
    // clock, memory that ran out at start-up) ends the process on purpose,
    // with a line, rather than through std::terminate. At once: other
    // threads may still use what an orderly exit would destroy.
    platform::log::LogCaught("catalog-import", std::current_exception(),
                             "the process ends");
    platform::log::FlushConsole();
    ::_exit(1);
  }
}
