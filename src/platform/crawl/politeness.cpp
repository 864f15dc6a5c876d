/*
 * Limits how many requests run at once and slows down after a busy reply. Send runs each try
 * inside a Turn, which waits until open_ is below allowed_, and BackOff lowers allowed_ and sleeps
 * between the two tries. open_ changes only under mu_, while allowed_ is atomic and never rises.
 */
#include "platform/crawl/politeness.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <thread>

#include "platform/log/logger.hpp"

namespace platform::crawl {
std::chrono::seconds Politeness::RetryWait(std::string_view text) {
  long seconds = 1;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 0) {
    seconds = 1;
    const std::string date(text);
    if (time_t when = curl_getdate(date.c_str(), nullptr); when > 0) {
      seconds = std::max<long>(0, when - std::time(nullptr));
    }
  }
  return std::min(std::chrono::seconds(seconds), kLongestRetryWait);
}

Politeness::Turn::Turn(Politeness& politeness) : politeness_(politeness) {
  std::unique_lock lock(politeness_.mu_);
  // After a back-off open_ can exceed allowed_, so a waiter may have to outlast several finished
  // turns.
  politeness_.freed_.wait(
      lock, [this] { return politeness_.open_ < politeness_.allowed_.load(); });
  ++politeness_.open_;
}

Politeness::Turn::~Turn() {
  {
    std::lock_guard lock(politeness_.mu_);
    --politeness_.open_;
  }
  // One turn is free: one waiter may take it.
  politeness_.freed_.notify_one();
}

void Politeness::Send(const std::string& url,
                      const std::function<Answer()>& send) {
  const int sent_at = allowed();
  auto with_turn = [this, &send] {
    Turn turn(*this);
    return send();
  };
  Answer answer = with_turn();
  // The first Turn ended when the lambda returned, so the sleep holds up no other request.
  if (BackOff(answer.status, answer.retry_after, sent_at, url)) with_turn();
}

bool Politeness::BackOff(int status, std::string_view retry_after, int sent_at,
                         const std::string& url) {
  if (!backs_off_ || (status != 429 && status != 503)) return false;
  // Two requests sent under 8 both compute 4; the second finds 4 already stored and leaves it. A
  // failed exchange reloads now, so a lower count is never overwritten.
  int lowered = std::max(1, sent_at / 2);
  int now = allowed_.load();
  while (lowered < now && !allowed_.compare_exchange_weak(now, lowered)) {
  }
  auto wait = RetryWait(retry_after);
  log::Log(fmt::format(
      "the back office answered {}: at most {} requests at once from now on; "
      "retrying in {} s: {}",
      status, allowed(), wait.count(), url));
  std::this_thread::sleep_for(wait);
  return true;
}

}  // namespace platform::crawl
