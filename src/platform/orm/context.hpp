#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace platform::orm {

// What a database operation runs under: an optional deadline and an
// optional cancellation. The operation checks it before it starts a
// statement and while it waits for a free connection of the pool; a
// statement already sent to the server runs to its end.
//
// Thread-safe: a context is an immutable value; cancelling sets one shared
// atomic flag.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: no deadline, never cancelled.
  Context() = default;

  // A copy that also ends at `deadline`.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const {
    return WithDeadline(Clock::now() + timeout);
  }
  // A copy that also ends when the returned function is called.
  std::pair<Context, std::function<void()>> WithCancel() const;

  // Empty while the context lasts; then "context canceled" or "context
  // deadline exceeded".
  Error Err() const;

  // Whether anything but the deadline can end the context.
  bool cancellable() const { return !cancel_flags_.empty(); }
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }

  friend bool operator==(const Context&, const Context&) = default;

 private:
  std::optional<Clock::time_point> deadline_;
  // The flags of this context and of every context it derives from:
  // cancelling a parent ends its children, never the other way round.
  std::vector<std::shared_ptr<const std::atomic<bool>>> cancel_flags_;
};

}  // namespace platform::orm
