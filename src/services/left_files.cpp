/*
 * Asks the database which pictures of interrupted stores are named by committed rows, so that the
 * sweep of the files can spare those. RemoveLeftFiles hands util::RemoveLeftPartFiles a callback
 * that runs Committed for a store: it holds a connection, waits in WaitUntilEnded, then reads in
 * PictureRows. The wait must come first, since rows read while the old transaction is still open
 * would miss a commit about to land. An error on the way gives no answer instead of an empty one.
 */
#include "services/left_files.hpp"

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/logger.hpp"
#include "platform/orm/advisory_lock.hpp"
#include "platform/orm/error_codes.hpp"
#include "platform/orm/session.hpp"
#include "services/product_lock.hpp"
#include "util/parts_dir.hpp"

namespace services {

namespace orm = platform::orm;
using platform::Error;
using Clock = std::chrono::steady_clock;

namespace {

// Waits until the left store's connection holds the product's lock no
// more: the server has then ended its transaction, committed or not. A
// server that refuses the lock (some Galera nodes) never gave it one.
Error WaitUntilEnded(const orm::DB& held, const SourceCollation& collation,
                     const util::StoreTry& store, Clock::time_point deadline) {
  const orm::LockName lock =
      ProductLock(store.database, store.source_key, collation);
  for (;;) {
    auto [holder, err] = orm::LockHolder(held, lock);
    if (err.db_code() == orm::kNotSupportedYet) return {};
    if (err) return err;
    // The lock may already have passed to another store: if the left one ran on connection 57 and
    // the holder is 91, 57 has let go.
    if (!holder || static_cast<std::uint64_t>(*holder) != store.connection_id) {
      return {};
    }
    // Looked at after the lock, so a store whose turn comes when the shared patience is spent
    // still gets one try.
    if (Clock::now() >= deadline) {
      return Error("its connection " + std::to_string(store.connection_id) +
                   " to the database has not ended yet");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The stored paths of product `id`'s picture rows, as the cluster has
// committed them on a Galera node.
std::pair<std::set<std::string>, Error> PictureRows(const orm::DB& held,
                                                    std::uint64_t id) {
  auto [sync_wait, err] = orm::ClusterSyncWait(held);
  if (err) return {{}, err};
  if (sync_wait) {
    // Adds the lowest bit, which makes reads wait, and keeps the others: 6 becomes 7, 7 stays 7.
    if (Error set_err = orm::SetClusterSyncWait(held, *sync_wait | 1)) {
      return {{}, set_err};
    }
  }
  std::set<std::string> rows;
  const orm::RowSink sink = [&rows](const std::vector<std::string>&,
                                    std::vector<orm::Value>& values) {
    std::string url;
    if (Error err = orm::FromValue(values.at(0), url)) return err;
    rows.insert(std::move(url));
    return Error();
  };
  err = held.Run({"SELECT image_url FROM product_image WHERE product_id = ?",
                  {orm::Value(id)}},
                 false, &sink)
            .err;
  // The connection goes back to the pool: its reads wait as before.
  if (sync_wait) (void)orm::SetClusterSyncWait(held, *sync_wait);
  // After a failed query the set may be incomplete, so the error has to be looked at first.
  return {std::move(rows), err};
}

std::pair<std::set<std::string>, Error> Committed(
    const orm::DB& db, const SourceCollation& collation,
    const util::LeftTry& left, Clock::time_point deadline) {
  // Product ids mean something only within their own database; the same id here could be another
  // product.
  if (left.store.database != db.database()) {
    return {{}, Error("it stored into database " + left.store.database)};
  }
  // The sync wait is a setting of the session, so it and the query must share one connection.
  auto [held, err] = db.Hold();
  if (err) return {{}, err};
  if (Error wait_err = WaitUntilEnded(held, collation, left.store, deadline)) {
    return {{}, wait_err};
  }
  return PictureRows(held, left.store.product_id);
}

}  // namespace

SweptFiles RemoveLeftFiles(const orm::DB& db, const SourceCollation& collation,
                           std::chrono::milliseconds patience) {
  const orm::DB quiet = db.WithLogLevel(orm::LogLevel::kSilent);
  const Clock::time_point deadline = Clock::now() + patience;
  const util::LeftFiles left = util::RemoveLeftPartFiles(
      [&](const util::LeftTry& store) -> std::optional<std::set<std::string>> {
        auto [rows, err] = Committed(quiet, collation, store, deadline);
        // An empty set says that no picture was committed, while nullopt says that nobody knows.
        if (!err) return std::move(rows);
        platform::log::Logf(
            "the pictures that a store of product {} (id {}) put in place "
            "before its process ended stay until a later start: {}",
            store.store.source_key, store.store.product_id, err.ToString());
        return std::nullopt;
      });
  return {left.part_files, left.pictures, left.directories};
}

}  // namespace services
