#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::http {

// Everything one request log line shows.
struct LogRecord {
  std::string_view time = {};  // "HH:MM:SS"
  int status = 200;
  std::chrono::nanoseconds latency{0};
  std::string_view client_ip = {};
  std::string_view method = {};
  std::string_view path = {};
  bool failed = false;          // the chain returned an error...
  std::string_view error = {};  // ...with this text
};

// The longest request log line, newline included: what one write(2) to a
// pipe carries whole, however many processes share the pipe.
inline constexpr size_t kMaxLogLine = 4096;

// Marks the end of a path or error text that was cut to keep the line
// within kMaxLogLine.
inline constexpr std::string_view kCutMarker = "...[cut]";

// Appends the request log line of `r`, newline included, to `out`. The path
// is padded to `path_width` characters; colour sequences only if `colour`.
// A line that would be longer than kMaxLogLine has its path and error text
// cut, each ending in kCutMarker, the shorter one kept whole if it can be.
// Controls and bytes that are no UTF-8 in the path and the error text are
// escaped first (text::EscapeControls), so that a request cannot forge a
// line or leave it no longer UTF-8.
void AppendLogLine(std::string& out, const LogRecord& r, size_t path_width,
                   bool colour);

}  // namespace platform::http
