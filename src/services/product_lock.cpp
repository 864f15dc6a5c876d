#include "services/product_lock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "platform/log/duration.hpp"
#include "platform/log/logger.hpp"
#include "platform/orm/error_codes.hpp"

namespace services {

namespace orm = platform::orm;
using platform::Error;

namespace {

// Whether a lock try that failed with `err` may succeed when tried again:
// a deadlock or lock wait the server resolved against it, a node of a
// cluster that is not ready yet (seen after a Galera node came back from a
// freeze), or a connection that was lost (the next try takes a new one).
bool MayPassOnRetry(const Error& err) {
  switch (err.db_code()) {
    case orm::kDeadlock:
    case orm::kLockWaitTimeout:
    case orm::kWsrepNotReady:
    case orm::kServerGone:
    case orm::kServerLost:
      return true;
    default:
      return false;
  }
}

// Said once: every product would say the same.
void TellRefusal(const LockRules& rules, const Error& refusal,
                 platform::log::Lines& lines) {
  if (rules.refusal_told.exchange(true)) return;
  lines.Logf(
      "the database server refuses GET_LOCK ({}); storing products "
      "without the import lock: only a unique key on product "
      "(config/cluster.sql) keeps services on several nodes from "
      "storing one twice",
      refusal.ToString());
}

}  // namespace

orm::LockName ProductLock(std::string_view database,
                          std::string_view source_key,
                          const SourceCollation& collation) {
  // A space of its own, so other users of advisory locks on the same server
  // never collide with a product, and a hash that fits any key into the
  // server's 64 characters (23 + 41). The database's name has a hash of
  // its own, of fixed length, so that no name and key run into each other.
  return {
      "CONCAT('catalog-import:product:', LEFT(SHA2(CONCAT(SHA2(?, 256), " +
          ComparedBytesSql(collation) + "), 256), 41))",
      {orm::Value(std::string(database)), orm::Value(std::string(source_key))}};
}

LockedConnection::LockedConnection(orm::DB held, orm::LockName name,
                                   bool locked, platform::log::Lines& lines)
    : held_(std::move(held)),
      name_(std::move(name)),
      locked_(locked),
      lines_(lines) {}

LockedConnection::~LockedConnection() {
  // Releasing the connection rolls back what is still open.
  try {
    if (locked_) {
      if (Error err = orm::Unlock(held_, name_)) {
        held_.Discard();
        lines_.Logf("releasing the import lock of a product failed: {}",
                    err.ToString());
      }
    }
    held_.Release();
  } catch (...) {
    held_.Discard();
    platform::log::LogCaught("releasing the import lock of a product failed",
                             std::current_exception());
  }
}

std::pair<std::unique_ptr<LockedConnection>, Error> LockProduct(
    const orm::DB& db, const orm::LockName& name, std::string_view source_key,
    const LockRules& rules, platform::log::Lines& lines) {
  const LockWait& wait = rules.wait;
  const auto started = std::chrono::steady_clock::now();
  auto delay = wait.first_retry;
  bool retried = false;
  for (;;) {
    auto [conn, hold_err] = db.Hold();
    if (hold_err) return {nullptr, hold_err};
    auto [got, lock_err] =
        rules.try_lock ? rules.try_lock(conn, name) : orm::TryLock(conn, name);
    const bool refused = lock_err.db_code() == orm::kNotSupportedYet;
    if (refused) TellRefusal(rules, lock_err, lines);
    if (got || refused) {
      return {std::make_unique<LockedConnection>(conn, name, got, lines),
              Error()};
    }
    conn.Release();
    if (lock_err && (retried || !MayPassOnRetry(lock_err))) {
      return {nullptr, lock_err};
    }
    retried = retried || lock_err;
    const auto waited = std::chrono::steady_clock::now() - started;
    if (waited >= wait.give_up) {
      return {nullptr, Error(fmt::format(
                           "another import has been storing product {} "
                           "for {}; giving up on it",
                           source_key, platform::log::DurationText(waited)))};
    }
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, wait.max_retry);
  }
}

}  // namespace services
