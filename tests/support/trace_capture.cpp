/*
 * Connects a trace logger to a file in a temporary directory: entries pass through a LineWriter on
 * the descriptor opened here, stamped by a clock that stands still, and Text reads the file back
 * by name.
 */
#include "support/trace_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include "platform/orm/value.hpp"

namespace test_support {

TraceCapture::TraceCapture(platform::orm::LogLevel level) {
  std::string path = (dir_.path() / "trace.log").string();
  // Append mode sends each write to the current end, so the first entry after Clear starts at
  // offset 0 instead of behind a gap.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  writer_ = std::make_unique<platform::log::LineWriter>(fd_);
  platform::orm::TraceSettings settings;
  settings.out = writer_.get();
  settings.level = level;
  const auto fixed = platform::orm::FromLocal({2024, 1, 2, 3, 4, 5, 0}).time();
  settings.clock = [fixed] {
    return std::chrono::system_clock::time_point(fixed);
  };
  logger_ = std::make_shared<const platform::orm::TraceLogger>(settings);
}

TraceCapture::~TraceCapture() {
  if (fd_ >= 0) ::close(fd_);
}

std::string TraceCapture::Text() const {
  return ReadFile(dir_.path() / "trace.log");
}

void TraceCapture::Clear() {
  if (::ftruncate(fd_, 0) != 0) return;
}

std::string MaskElapsed(const std::string& text) {
  // Exactly three decimals are required: "[12.345ms]" is masked, "[12ms]" stays.
  static const std::regex elapsed(R"(\[\d+\.\d{3}ms\])");
  return std::regex_replace(text, elapsed, "[*ms]");
}

}  // namespace test_support
