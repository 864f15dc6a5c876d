#include "platform/orm/advisory_lock.hpp"

#include "platform/orm/session.hpp"

namespace platform::orm {

namespace {

constexpr std::string_view kUnheld =
    "advisory locks need a handle that holds its connection";

// `function` called with the lock's name and then `more`, as a statement.
Statement LockStatement(std::string_view function, const LockName& name,
                        std::string_view more = "") {
  return {"SELECT " + std::string(function) + "(" + name.sql +
              std::string(more) + ")",
          name.params};
}

}  // namespace

LockName FixedLockName(std::string_view name) {
  return {"?", {Value(std::string(name))}};
}

std::pair<bool, Error> TryLock(const DB& held, const LockName& name,
                               std::source_location caller) {
  // The server may have taken the lock and its answer be what was lost
  // (the client out of memory, the connection cut): on a failure the
  // connection goes rather than back to the pool, and the lock with it.
  try {
    auto [flag, err] = QueryFlag(held, LockStatement("GET_LOCK", name, ", 0"),
                                 kUnheld, caller);
    if (err) {
      held.Discard();
      return {false, err};
    }
    // NULL: the server failed to take it (out of memory, killed thread).
    if (!flag) return {false, Error("GET_LOCK answered NULL")};
    return {*flag == 1, {}};
  } catch (...) {
    held.Discard();
    throw;
  }
}

Error Unlock(const DB& held, const LockName& name,
             std::source_location caller) {
  auto [flag, err] =
      QueryFlag(held, LockStatement("RELEASE_LOCK", name), kUnheld, caller);
  if (err) return err;
  if (!flag) return Error("RELEASE_LOCK: no such lock");
  if (*flag != 1)
    return Error("RELEASE_LOCK: the lock is not this connection's");
  return {};
}

std::pair<std::optional<std::int64_t>, Error> LockHolder(
    const DB& held, const LockName& name, std::source_location caller) {
  return QueryFlag(held, LockStatement("IS_USED_LOCK", name), kUnheld, caller);
}

}  // namespace platform::orm
