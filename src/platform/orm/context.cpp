/*
 * Derives contexts by copying and adding a limit, so a child keeps its parent's deadline and
 * flags, which Err tests anew at each call.
 */
#include "platform/orm/context.hpp"

#include <algorithm>

namespace platform::orm {

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context derived = *this;
  // The earlier deadline wins: asking for 10 s under a parent with 2 s left still ends after 2 s.
  derived.deadline_ = deadline_ ? std::min(*deadline_, deadline) : deadline;
  return derived;
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  Context derived = *this;
  derived.cancel_flags_.push_back(flag);
  return {std::move(derived), [flag] { flag->store(true); }};
}

Error Context::Err() const {
  for (const auto& flag : cancel_flags_) {
    if (flag->load()) return Error("context canceled");
  }
  if (deadline_ && Clock::now() >= *deadline_) {
    return Error("context deadline exceeded");
  }
  return {};
}

}  // namespace platform::orm
