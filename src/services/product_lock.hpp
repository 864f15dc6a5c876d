#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/log/lines.hpp"
#include "platform/orm/advisory_lock.hpp"
#include "platform/orm/db.hpp"
#include "services/existence.hpp"

namespace services {

// The advisory lock that one product's store holds: named after the
// catalogue's database, so that services on other catalogues of the same
// server never wait for each other, and after the product's source key as
// `collation` compares it, so that the keys that the existence check holds
// equal share one lock. The server computes the name, a hash of the two.
platform::orm::LockName ProductLock(std::string_view database,
                                    std::string_view source_key,
                                    const SourceCollation& collation);

// How long a store waits for another import that is storing the same
// product (in this process or another one on the same database) before it
// gives up on it. A lock try that fails with an error that a second try
// may clear is tried once more after `first_retry` as well.
struct LockWait {
  std::chrono::milliseconds first_retry{20};
  std::chrono::milliseconds max_retry{500};
  std::chrono::milliseconds give_up{std::chrono::minutes(15)};
};

// One try of a product's lock on a held connection (orm::TryLock's form).
using TryLockStep = std::function<std::pair<bool, platform::Error>(
    const platform::orm::DB& held, const platform::orm::LockName& name)>;

// How the stores of one service take their products' locks: how long they
// wait, the try (empty: orm::TryLock; tests slow it down or fail it), and
// whether the server's refusal of the lock has been told.
//
// Thread-safe: nothing changes but the flag, which is atomic.
struct LockRules {
  LockWait wait;
  TryLockStep try_lock;
  mutable std::atomic<bool> refusal_told{false};
};

// A held connection with a product's lock taken (or refused by the
// server); unlocks and gives the connection back when it goes, on every way
// out. The lock goes after the connection's transaction has ended, so the
// next store of the product sees the committed row. A failed unlock is
// logged into the lines it was given, and the connection is then closed
// rather than given back, taking the lock with it.
//
// Not thread-safe: one store's.
class LockedConnection {
 public:
  // `lines` must outlive it.
  LockedConnection(platform::orm::DB held, platform::orm::LockName name,
                   bool locked, platform::log::Lines& lines);
  // Never throws: the store may be going for a failure already.
  ~LockedConnection();
  LockedConnection(const LockedConnection&) = delete;
  LockedConnection& operator=(const LockedConnection&) = delete;

  const platform::orm::DB& db() const { return held_; }

 private:
  platform::orm::DB held_;
  platform::orm::LockName name_;
  bool locked_;
  platform::log::Lines& lines_;
};

// Holds a connection of `db` and takes the lock `name` of product
// `source_key` on it, as `rules` say: while another store holds the lock,
// it tries again and again, holding no connection meanwhile, until
// `rules.wait.give_up` has passed. A server that refuses the lock (error
// 1235, some Galera nodes) is told once in `lines`, and the connection
// comes without it. The failure, when there is no connection with the
// lock, is what the store logs after "保存商品失败: ".
std::pair<std::unique_ptr<LockedConnection>, platform::Error> LockProduct(
    const platform::orm::DB& db, const platform::orm::LockName& name,
    std::string_view source_key, const LockRules& rules,
    platform::log::Lines& lines);

}  // namespace services
