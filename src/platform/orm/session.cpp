/*
 * Reads and sets per-connection server settings by running single-value statements on a held
 * connection. Both public settings functions go through QueryFlag, which checks the hold, collects
 * the value and traces the outcome, refused statements included.
 */
#include "platform/orm/session.hpp"

#include <mysqld_error.h>

#include <string>
#include <vector>

#include "platform/orm/error_codes.hpp"

namespace platform::orm {

// Ties the project's own error numbers to the server header at compile time, so a mismatch stops
// the build.
static_assert(kDuplicateKey == ER_DUP_ENTRY);
static_assert(kDeadlock == ER_LOCK_DEADLOCK);
static_assert(kNotSupportedYet == ER_NOT_SUPPORTED_YET);

namespace {

constexpr std::string_view kUnheld =
    "session settings need a handle that holds its connection";

}  // namespace

std::pair<std::optional<std::int64_t>, Error> QueryFlag(
    const DB& held, const Statement& st, std::string_view unheld,
    const std::source_location& caller) {
  std::optional<std::int64_t> flag;
  RowSink sink = [&flag](const std::vector<std::string>&,
                         std::vector<Value>& values) -> Error {
    // NULL leaves flag empty without an error. So does a statement that returns no row, because
    // the sink is then not called.
    if (values.empty() || std::holds_alternative<std::monostate>(values[0])) {
      return {};
    }
    std::int64_t v = 0;
    if (Error err = FromValue(values[0], v)) return err;
    flag = v;
    return {};
  };
  Error err;
  RunOutcome out;
  // Session settings belong to one connection; without a hold, the next statement could run on
  // another and miss them.
  if (!held.Holding()) {
    err = Error(std::string(unheld));
  } else {
    out = held.Run(st, false, &sink);
    err = out.err;
  }
  held.Trace(caller, out.elapsed, st,
             err ? std::optional<std::int64_t>(0)
                 : std::optional<std::int64_t>(out.result.rows_read),
             err);
  return {flag, err};
}

std::pair<std::optional<std::int64_t>, Error> ClusterSyncWait(
    const DB& held, std::source_location caller) {
  // IF yields NULL while wsrep_on is off, which arrives here as an empty value with no error.
  auto [wait, err] = QueryFlag(
      held,
      Statement{"SELECT IF(@@wsrep_on, @@session.wsrep_sync_wait, NULL)", {}},
      kUnheld, caller);
  // A server without Galera support does not know the variables.
  if (err.db_code() == ER_UNKNOWN_SYSTEM_VARIABLE) return {std::nullopt, {}};
  return {wait, err};
}

Error SetClusterSyncWait(const DB& held, std::int64_t mask,
                         std::source_location caller) {
  // SET returns no rows, so the number is always empty and only the error matters.
  return QueryFlag(held,
                   Statement{"SET SESSION wsrep_sync_wait = ?", {Value(mask)}},
                   kUnheld, caller)
      .second;
}

}  // namespace platform::orm
