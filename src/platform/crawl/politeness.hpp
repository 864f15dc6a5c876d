#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace platform::crawl {

// How many requests one import may have open at a server at once, lowered
// for the rest of the import when the server says it is busy (429 or 503).
//
// Every request of the import takes a turn first, so that no more are open
// than allowed, whichever thread sends them.
//
// Thread-safe: the count is atomic and the turns are taken under mu_;
// every back-off logs its own line.
class Politeness {
 public:
  static constexpr auto kLongestRetryWait = std::chrono::seconds(30);

  // One request's turn, held while it lives.
  class Turn {
   public:
    explicit Turn(Politeness& politeness);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    Politeness& politeness_;
  };

  // `concurrency` requests at once; with 1 a busy reply is a failure like
  // any other, never retried: one request at a time is as gentle as the
  // crawl gets.
  explicit Politeness(int concurrency)
      : allowed_(concurrency), backs_off_(concurrency > 1) {}
  int allowed() const { return allowed_.load(); }

  // What one try of a request got, as far as politeness goes.
  struct Answer {
    int status = 0;  // 0: no reply
    std::string retry_after;
  };
  // Sends one request to `url`: `send` with a turn and, when the server
  // said it is busy, once more after the back-off (BackOff). `send` is
  // called anew for the second try, so it starts its request afresh.
  void Send(const std::string& url, const std::function<Answer()>& send);

  // After a reply of `status` to `url`, sent while `sent_at` requests were
  // allowed: when the server said it is busy, halves the count (down to 1;
  // requests sent together under one count halve it once), logs one line
  // saying so, waits what `retry_after` says (RetryWait) and returns
  // true: the request is to be sent once more. Call it without a turn.
  // Never with a politeness of 1.
  bool BackOff(int status, std::string_view retry_after, int sent_at,
               const std::string& url);

  // How long a Retry-After of `text` (seconds, or an HTTP date) says to
  // wait, at most kLongestRetryWait; one second when it says nothing
  // readable, none for a date gone by.
  static std::chrono::seconds RetryWait(std::string_view text);

 private:
  std::atomic<int> allowed_;
  const bool backs_off_;
  std::mutex mu_;
  std::condition_variable freed_;
  int open_ = 0;
};

}  // namespace platform::crawl
