#pragma once

#include <span>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http/server.hpp"

namespace platform::http {

// Set to "1" in the environment of every worker process.
inline constexpr char kWorkerMarker[] = "CATALOG_IMPORT_WORKER";

// The parent's pid, in the environment of every worker.
inline constexpr char kParentPid[] = "CATALOG_IMPORT_PARENT";

bool IsWorker();

// In a worker: from now on, exits the process with status 1 within half a
// second of the parent's end. Nothing in the parent. Called first thing, so
// that a worker whose parent dies while it starts up does not linger.
void StartWorkerWatchdog();

// Serves `server` on `address` (":port", every IPv4 address) with one
// worker process per CPU this process may use, all bound to the same port.
//
// In the parent: starts the workers (this program again, under argv[0],
// with the same arguments and the worker marker), writes the banner, waits
// for the first worker to end, kills the others, waits for them and returns
// how that worker ended. On SIGTERM or SIGINT it ends the workers instead
// (SIGTERM, then SIGKILL for those still there after two seconds), waits
// for them and then ends by that signal's default action, so that when it
// has gone nothing of the service holds the port. In a worker: binds with
// port reuse and serves until the listener fails, exiting as soon as the
// parent is gone. Returns only with an error. The banner is coloured when
// `colour` says so (ColourWanted).
Error ListenPrefork(Server& server, std::string_view address,
                    std::span<char* const> argv, bool colour);

}  // namespace platform::http
