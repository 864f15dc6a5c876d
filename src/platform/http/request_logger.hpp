#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/http/server.hpp"
#include "platform/log/background_thread.hpp"

namespace platform::http {

// The first stage of every request: times the rest of the chain, turns an
// error into its reply, and writes one request log line to standard output.
//
// Thread-safe: the clock text is published by its own thread with an atomic
// exchange; the path width and colour choice are settled once, under a
// once-flag, at the first line.
class RequestLogger {
 public:
  RequestLogger();
  ~RequestLogger();
  RequestLogger(const RequestLogger&) = delete;
  RequestLogger& operator=(const RequestLogger&) = delete;

  // The stage to install with Server::Use. The logger must outlive it.
  Stage AsStage();

  // The latest "HH:MM:SS" text of the clock.
  std::string ClockText() const;

 private:
  Task<Error> Run(Context& ctx, Next& next);
  void Tick();

  // "HH:MM:SS" is exactly eight bytes: packed into one word, it is always
  // read whole.
  std::atomic<std::uint64_t> clock_text_;
  std::once_flag settled_;
  size_t path_width_ = 15;
  bool colour_ = false;
  log::BackgroundThread clock_;  // last: stopped before the rest goes
};

}  // namespace platform::http
