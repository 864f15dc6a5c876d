#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/orm/db.hpp"

namespace platform::orm {

// The server's named advisory locks (GET_LOCK / RELEASE_LOCK). A lock
// belongs to the connection that took it and ends with it, so these take a
// handle that holds its connection (DB::Hold). Every statement is traced at
// `caller`, like any other.
//
// Thread-safe as far as the handle is: a held connection serialises its
// statements.

// Tries once, without waiting on the server: true when the lock is now
// this connection's, false when another connection holds it. On a failure
// the held connection is closed (DB::Discard), since whether the server
// took the lock is unknown: a lock nobody knows of never stays in the
// pool.
std::pair<bool, Error> TryLock(
    const DB& held, std::string_view name,
    std::source_location caller = std::source_location::current());

// Gives the lock back. Releasing a lock this connection does not hold is a
// failure.
Error Unlock(const DB& held, std::string_view name,
             std::source_location caller = std::source_location::current());

// The servers refuse lock names over 64 characters.
inline constexpr size_t kMaxLockName = 64;

// A lock name for `key` in the space `space`: the two joined, or, when
// that would be longer than the server allows, "sha256:" and a hash of the
// two (so two names never share a lock in practice).
std::string LockName(std::string_view space, std::string_view key);

}  // namespace platform::orm
