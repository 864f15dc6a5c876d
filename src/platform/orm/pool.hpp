#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/orm/connection.hpp"
#include "platform/orm/context.hpp"

namespace platform::orm {

class Lease;

// The connection pool: opens connections on demand up to the open limit,
// keeps up to the idle limit of released ones for reuse, and retires them
// by age and by idle time. A user at the open limit waits for a connection
// to come back.
//
// Limits: an idle limit of 0 or less keeps no idle connection, and a
// positive open limit below it lowers it; an open limit of 0 or less is no
// limit; a lifetime or idle time of 0 or less retires nothing. Until the
// idle limit is set, two idle connections are kept.
//
// Thread-safe: all state is under mu_. A background thread closes expired
// idle connections while a lifetime or idle time is set.
class Pool {
 public:
  using Clock = std::chrono::steady_clock;
  using Connector =
      std::function<std::pair<std::unique_ptr<Connection>, Error>()>;

  // `now` is the clock the limits are measured with; tests replace it.
  explicit Pool(Connector connect,
                std::function<Clock::time_point()> now = Clock::now);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Every lease must have ended.
  ~Pool();

  void SetMaxIdleConns(std::int64_t n);
  void SetMaxOpenConns(std::int64_t n);
  void SetConnMaxLifetime(std::chrono::nanoseconds d);
  void SetConnMaxIdleTime(std::chrono::nanoseconds d);
  // Whether an idle connection is checked before it is handed out (on by
  // default). Without the check, a connection the server closed is only
  // found out by the statement sent on it; tests turn it off to reach that
  // path.
  void SetCheckBeforeReuse(bool check);

  struct Stats {
    std::int64_t max_open = 0;  // 0: no limit
    std::int64_t max_idle = 0;  // the limit in effect
    std::chrono::nanoseconds max_lifetime{0};
    std::chrono::nanoseconds max_idle_time{0};
    int open = 0;  // idle and in use
    int in_use = 0;
    int idle = 0;
    std::int64_t opened = 0;  // connections opened so far
    std::int64_t wait_count = 0;
  };
  Stats GetStats() const;

  // A connection for one user. `fresh` skips the idle ones (a retry after a
  // lost connection wants a new one). Waits while the open limit is
  // reached, until a connection comes back or `ctx` ends.
  std::pair<Lease, Error> Acquire(const Context& ctx, bool fresh = false);

  // Closes the idle connections that have outlived the lifetime or the idle
  // time; the background thread calls it, tests call it after moving their
  // clock.
  void CloseExpired();

 private:
  friend class Lease;

  // A connection with the times its limits are measured from; it travels
  // inside the lease while in use.
  struct Entry {
    std::unique_ptr<Connection> conn;
    Clock::time_point created_at{};
    Clock::time_point idle_since{};
  };

  void Release(Entry entry);

  // The idle limit in effect (under mu_).
  std::int64_t MaxIdleLocked() const;
  bool ExpiredLocked(const Entry& entry, Clock::time_point now,
                     bool idle) const;
  // Hands the excess idle connections to `closing` (under mu_).
  void TrimIdleLocked(std::vector<Entry>& closing);
  void StartCleanerLocked();
  void CleanerLoop();

  Connector connect_;
  std::function<Clock::time_point()> now_;

  mutable std::mutex mu_;
  std::condition_variable returned_;  // a connection came back or closed
  std::condition_variable cleaner_wake_;
  std::vector<Entry> idle_;  // most recent last
  int open_ = 0;
  std::int64_t opened_ = 0;
  std::int64_t wait_count_ = 0;
  std::int64_t max_open_ = 0;
  std::int64_t max_idle_ = 0;  // 0: not set (2); negative: none
  std::chrono::nanoseconds max_lifetime_{0};
  std::chrono::nanoseconds max_idle_time_{0};
  bool check_before_reuse_ = true;
  bool stopping_ = false;
  std::thread cleaner_;
};

// A connection taken from the pool; it goes back when the lease ends.
//
// Not thread-safe: one user at a time, like the connection it holds.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& other) noexcept
      : pool_(std::exchange(other.pool_, nullptr)),
        entry_(std::move(other.entry_)) {}
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { Release(); }

  Connection* operator->() const { return entry_.conn.get(); }
  Connection& operator*() const { return *entry_.conn; }
  explicit operator bool() const { return entry_.conn != nullptr; }

  // Gives the connection back now (a broken one is closed).
  void Release();

 private:
  friend class Pool;
  Lease(Pool* pool, Pool::Entry entry)
      : pool_(pool), entry_(std::move(entry)) {}

  Pool* pool_ = nullptr;
  Pool::Entry entry_;
};

}  // namespace platform::orm
