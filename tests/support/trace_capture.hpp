#pragma once

#include <memory>
#include <string>

#include "platform/log/logger.hpp"
#include "platform/orm/trace_log.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

// A SQL trace log written to a file instead of standard output, with the
// date header fixed at 2024/01/02 03:04:05 local time, so that tests can
// compare entries whole.
class TraceCapture {
 public:
  explicit TraceCapture(
      platform::orm::LogLevel level = platform::orm::LogLevel::kInfo);
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::shared_ptr<const platform::orm::TraceLogger> logger() const {
    return logger_;
  }
  // Everything written so far.
  std::string Text() const;
  // Forgets what was written so far.
  void Clear();

 private:
  TempDir dir_;
  int fd_ = -1;
  std::unique_ptr<platform::log::LineWriter> writer_;
  std::shared_ptr<const platform::orm::TraceLogger> logger_;
};

// The header TraceCapture writes after "\r\n".
inline constexpr char kTraceHeader[] = "2024/01/02 03:04:05 ";

// `text` with every elapsed time such as "[0.123ms]" written as "[*ms]".
std::string MaskElapsed(const std::string& text);

}  // namespace test_support
