#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

namespace platform::crawl {

// How many requests one import may have open at a server at once, lowered
// for the rest of the import when the server says it is busy (429 or 503).
//
// Thread-safe: an atomic count; every back-off logs its own line.
class Politeness {
 public:
  static constexpr auto kLongestRetryWait = std::chrono::seconds(30);

  explicit Politeness(int concurrency) : allowed_(concurrency) {}
  int allowed() const { return allowed_.load(); }

  // After a reply of `status` to `url`, sent while `sent_at` requests were
  // allowed: when the server said it is busy, halves the count (down to 1;
  // requests sent together under one count halve it once), logs one line
  // saying so, waits what `retry_after` says (seconds, at most
  // kLongestRetryWait; a date or nothing waits one second) and returns
  // true: the request is to be sent once more.
  bool BackOff(int status, std::string_view retry_after, int sent_at,
               const std::string& url);

 private:
  std::atomic<int> allowed_;
};

}  // namespace platform::crawl
