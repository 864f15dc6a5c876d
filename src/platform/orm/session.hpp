#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/orm/db.hpp"

namespace platform::orm {

// What the server keeps for one connection's session (advisory locks, the
// cluster's read settings), asked for and set on a handle that holds its
// connection (DB::Hold), so the next statement sees it. Every statement is
// traced at `caller`, like any other.
//
// Thread-safe as far as the handle is: a held connection serialises its
// statements.

// Runs `st`, a statement that answers one whole number, on `held`: that
// number, or nothing for NULL. On a handle that holds no connection it
// fails with `unheld` and sends nothing.
std::pair<std::optional<std::int64_t>, Error> QueryFlag(
    const DB& held, const Statement& st, std::string_view unheld,
    const std::source_location& caller);

// The session's wsrep_sync_wait when the server is a Galera node that
// replicates (wsrep_on is ON); nothing on any other server, also one built
// without Galera, which has no such variables.
std::pair<std::optional<std::int64_t>, Error> ClusterSyncWait(
    const DB& held,
    std::source_location caller = std::source_location::current());

// Sets the session's wsrep_sync_wait. With bit 1 set, each read waits until
// the node has applied everything the cluster committed before it started.
Error SetClusterSyncWait(
    const DB& held, std::int64_t mask,
    std::source_location caller = std::source_location::current());

}  // namespace platform::orm
