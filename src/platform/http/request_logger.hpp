#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/http/server.hpp"
#include "platform/log/background_thread.hpp"
#include "platform/log/logger.hpp"

namespace platform::http {

// The request log: one line for every routed request, written to `out`
// (standard output) once the server has made its reply, with the status,
// the latency, the client, the method, the path and the error, if any.
//
// Thread-safe: the clock text is published by its own thread with an
// atomic exchange; the colour choice is made before serving and the path
// width when the routes are complete, on the serving thread that then
// writes the lines.
class RequestLogger : public RequestObserver {
 public:
  explicit RequestLogger(log::LineWriter& out = log::Stdout());
  ~RequestLogger() override;
  RequestLogger(const RequestLogger&) = delete;
  RequestLogger& operator=(const RequestLogger&) = delete;

  // Lines are coloured from now on (ColourWanted); plain until then. Set
  // before serving.
  void UseColour(bool colour) { colour_ = colour; }

  // The path column is as wide as the longest route path, 15 at least.
  void RoutesComplete(size_t longest_path) override;
  void Observe(const Exchange& exchange) override;

  // The latest "HH:MM:SS" text of the clock.
  std::string ClockText() const;

 private:
  void Tick();
  void WriteLine(const std::string& line);

  log::LineWriter& out_;
  // "HH:MM:SS" is exactly eight bytes: packed into one word, it is always
  // read whole.
  std::atomic<std::uint64_t> clock_text_;
  size_t path_width_;
  bool colour_ = false;
  log::BackgroundThread clock_;  // last: stopped before the rest goes
};

}  // namespace platform::http
