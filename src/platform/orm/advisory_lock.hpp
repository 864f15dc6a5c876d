#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/orm/db.hpp"
#include "platform/orm/value.hpp"

namespace platform::orm {

// The server's named advisory locks (GET_LOCK / RELEASE_LOCK). A lock
// belongs to the connection that took it and ends with it, so these take a
// handle that holds its connection (DB::Hold). Every statement is traced at
// `caller`, like any other.
//
// Thread-safe as far as the handle is: a held connection serialises its
// statements.

// The servers refuse lock names over 64 characters.
inline constexpr size_t kMaxLockName = 64;

// A lock's name as the server computes it: `sql`, an expression with a "?"
// for each of `params`, giving at most kMaxLockName characters. So a name
// can follow rules that only the server knows, such as which texts a
// collation holds equal. The same expression and values always name the
// same lock.
struct LockName {
  std::string sql;
  std::vector<Value> params;
  friend bool operator==(const LockName&, const LockName&) = default;
};

// A lock named by `name` exactly as it is.
LockName FixedLockName(std::string_view name);

// Tries once, without waiting on the server: true when the lock is now
// this connection's, false when another connection holds it. On a failure
// the held connection is closed (DB::Discard), since whether the server
// took the lock is unknown: a lock nobody knows of never stays in the
// pool.
std::pair<bool, Error> TryLock(
    const DB& held, const LockName& name,
    std::source_location caller = std::source_location::current());

// Gives the lock back. Releasing a lock this connection does not hold is a
// failure.
Error Unlock(const DB& held, const LockName& name,
             std::source_location caller = std::source_location::current());

// The server's id of the connection that holds the lock, or nothing when
// it is free.
std::pair<std::optional<std::int64_t>, Error> LockHolder(
    const DB& held, const LockName& name,
    std::source_location caller = std::source_location::current());

}  // namespace platform::orm
