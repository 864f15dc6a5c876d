#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace platform::http {

// A duration as the request log shows it: "850ns", "21.042µs", "1.5ms",
// "1.503207s", "2m3.5s", "1h0m0s"; zero is "0s".
std::string LatencyText(std::chrono::nanoseconds d);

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

// Appends the request log line of `r`, newline included, to `out`. The path
// is padded to `path_width` characters; colour sequences only if `colour`.
void AppendLogLine(std::string& out, const LogRecord& r, size_t path_width,
                   bool colour);

}  // namespace platform::http
