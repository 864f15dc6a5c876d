#include "platform/orm/pool.hpp"

#include <algorithm>
#include <exception>

#include "platform/log/logger.hpp"

namespace platform::orm {

namespace {

constexpr std::int64_t kDefaultMaxIdle = 2;
// How often a waiter looks at a context that can be cancelled.
constexpr auto kCancelPoll = std::chrono::milliseconds(20);

}  // namespace

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::exchange(other.pool_, nullptr);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

// Moving the entry out leaves conn null, so a second call, or the destructor after an explicit
// release, does nothing.
void Lease::Release() {
  if (entry_.conn && pool_) pool_->Release(std::move(entry_));
  entry_.conn.reset();
  pool_ = nullptr;
}

Pool::Pool(Connector connect, std::function<Clock::time_point()> now)
    : connect_(std::move(connect)), now_(std::move(now)) {}

Pool::~Pool() {
  {
    // Set under the lock, so the cleaner cannot check stopping_ and then miss the wake-up. It is
    // joined before the members it uses go away.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cleaner_wake_.notify_all();
  if (cleaner_.joinable()) cleaner_.join();
  idle_.clear();
}

// With the idle limit unset and an open limit of 1 this gives 1; a stored -1 gives 0.
std::int64_t Pool::MaxIdleLocked() const {
  std::int64_t n =
      max_idle_ == 0 ? kDefaultMaxIdle : std::max<std::int64_t>(max_idle_, 0);
  if (max_open_ > 0) n = std::min(n, max_open_);
  return n;
}

void Pool::TrimIdleLocked(std::vector<Entry>& closing) {
  auto keep = static_cast<size_t>(MaxIdleLocked());
  // The oldest idle connections go first.
  while (idle_.size() > keep) {
    closing.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
    --open_;
  }
}

void Pool::SetMaxIdleConns(std::int64_t n) {
  // Declared outside the locked block, so the trimmed connections close after mu_ is free.
  std::vector<Entry> closing;
  {
    std::lock_guard lock(mu_);
    // 0 is stored as -1, because a stored 0 means the limit was never set.
    max_idle_ = n > 0 ? n : -1;
    if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
    TrimIdleLocked(closing);
  }
  returned_.notify_all();
}

void Pool::SetMaxOpenConns(std::int64_t n) {
  std::vector<Entry> closing;
  {
    std::lock_guard lock(mu_);
    max_open_ = std::max<std::int64_t>(n, 0);
    std::int64_t idle_limit = max_idle_ == 0 ? kDefaultMaxIdle : max_idle_;
    // The lowered value is stored: after an idle limit of 10 and an open limit of 4, raising the
    // open limit to 20 leaves the idle limit at 4.
    if (max_open_ > 0 && idle_limit > max_open_) max_idle_ = max_open_;
    TrimIdleLocked(closing);
  }
  returned_.notify_all();
}

void Pool::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  max_lifetime_ = std::max(d, std::chrono::nanoseconds(0));
  // The first positive limit starts the thread; a running one is woken to work out its period
  // again.
  StartCleanerLocked();
  cleaner_wake_.notify_all();
}

void Pool::SetConnMaxIdleTime(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  max_idle_time_ = std::max(d, std::chrono::nanoseconds(0));
  StartCleanerLocked();
  cleaner_wake_.notify_all();
}

void Pool::SetCheckBeforeReuse(bool check) {
  std::lock_guard lock(mu_);
  check_before_reuse_ = check;
}

Pool::Stats Pool::GetStats() const {
  std::lock_guard lock(mu_);
  Stats s;
  s.max_open = max_open_;
  s.max_idle = MaxIdleLocked();
  s.max_lifetime = max_lifetime_;
  s.max_idle_time = max_idle_time_;
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  // Includes connections still being opened or checked, since open_ already counts them.
  s.in_use = open_ - s.idle;
  s.opened = opened_;
  s.wait_count = wait_count_;
  return s;
}

bool Pool::ExpiredLocked(const Entry& entry, Clock::time_point now,
                         bool idle) const {
  if (max_lifetime_.count() > 0 && now - entry.created_at > max_lifetime_) {
    return true;
  }
  return idle && max_idle_time_.count() > 0 &&
         now - entry.idle_since > max_idle_time_;
}

std::pair<Lease, Error> Pool::Acquire(const Context& ctx, bool fresh) {
  std::unique_lock lock(mu_);
  bool counted_wait = false;
  while (true) {
    if (Error err = ctx.Err()) return {Lease(), err};
    while (!fresh && !idle_.empty()) {
      // Takes the most recently used one. It stays counted in open_ while the lock is dropped for
      // the check, so its slot cannot be given away.
      Entry entry = std::move(idle_.back());
      idle_.pop_back();
      bool usable = !ExpiredLocked(entry, now_(), true);
      bool check = check_before_reuse_;
      lock.unlock();
      // A connection the server closed while it sat idle (a restart, its
      // wait_timeout, a KILL) is replaced before anyone sends on it.
      usable = usable && (!check || entry.conn->Alive());
      if (usable) return {Lease(this, std::move(entry)), Error()};
      entry.conn.reset();
      lock.lock();
      --open_;
      returned_.notify_one();
    }
    if (max_open_ <= 0 || open_ < max_open_) {
      // The slot is claimed before unlocking: with a limit of 5 and 4 open, a second caller
      // arriving during connect_ sees 5 and waits. A failed connect gives the slot back and wakes
      // a waiter.
      ++open_;
      lock.unlock();
      auto [conn, err] = connect_();
      lock.lock();
      if (err) {
        --open_;
        returned_.notify_one();
        return {Lease(), err};
      }
      ++opened_;
      const Clock::time_point now = now_();
      return {Lease(this, Entry{std::move(conn), now, now}), Error()};
    }
    if (!counted_wait) {
      ++wait_count_;
      counted_wait = true;
    }
    // At the open limit: wait for a connection to come back or close.
    if (ctx.cancellable()) {
      // Wakes at least every 20 ms so that the loop gets back to ctx.Err() and notices a
      // cancellation.
      auto until = Clock::now() + kCancelPoll;
      if (ctx.deadline()) until = std::min(until, *ctx.deadline());
      returned_.wait_until(lock, until);
    } else if (ctx.deadline()) {
      returned_.wait_until(lock, *ctx.deadline());
    } else {
      returned_.wait(lock);
    }
    fresh = false;  // a connection that came back is fresh enough
  }
}

void Pool::Release(Entry entry) {
  std::unique_lock lock(mu_);
  Clock::time_point now = now_();
  // Only the lifetime counts here, as idle_since still dates from before the lease. With an idle
  // limit of 2 and two already idle, a third connection is closed.
  bool keep = !entry.conn->broken() && !stopping_ &&
              !ExpiredLocked(entry, now, false) &&
              static_cast<std::int64_t>(idle_.size()) < MaxIdleLocked();
  if (keep) {
    entry.idle_since = now;
    idle_.push_back(std::move(entry));
  } else {
    --open_;
  }
  lock.unlock();
  returned_.notify_one();
  // A connection not kept closes here, outside the lock (its COM_QUIT is a
  // write to the network).
}

void Pool::CloseExpired() {
  std::vector<Entry> closing;
  {
    std::lock_guard lock(mu_);
    Clock::time_point now = now_();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (ExpiredLocked(*it, now, true)) {
        closing.push_back(std::move(*it));
        it = idle_.erase(it);
        --open_;
      } else {
        ++it;
      }
    }
  }
  // Several slots may have come free at once, so all waiters are woken.
  if (!closing.empty()) returned_.notify_all();
}

// Called with mu_ held; the new thread blocks on it until the setter returns.
void Pool::StartCleanerLocked() {
  if (cleaner_.joinable()) return;
  if (max_lifetime_.count() <= 0 && max_idle_time_.count() <= 0) return;
  cleaner_ = std::thread([this] { CleanerLoop(); });
}

void Pool::CleanerLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Look as often as the shortest limit, but not more than once a second.
    std::chrono::nanoseconds period{0};
    for (auto limit : {max_lifetime_, max_idle_time_}) {
      if (limit.count() > 0 && (period.count() == 0 || limit < period)) {
        period = limit;
      }
    }
    if (period.count() == 0) {
      cleaner_wake_.wait(lock);
      continue;
    }
    period =
        std::max<std::chrono::nanoseconds>(period, std::chrono::seconds(1));
    if (cleaner_wake_.wait_for(lock, period) == std::cv_status::no_timeout) {
      continue;  // woken: a limit changed, or the pool is going
    }
    lock.unlock();
    // A failure here (no memory for the list of connections to close)
    // must not end the process: the connections wait for the next round.
    try {
      CloseExpired();
    } catch (...) {
      log::LogCaught("closing the database pool's expired connections",
                     std::current_exception());
    }
    lock.lock();
  }
}

}  // namespace platform::orm
