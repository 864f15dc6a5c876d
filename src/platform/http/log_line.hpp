#pragma once

#include <chrono>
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

// Appends the request log line of `r`, newline included, to `out`. The path
// is padded to `path_width` characters; colour sequences only if `colour`.
void AppendLogLine(std::string& out, const LogRecord& r, size_t path_width,
                   bool colour);

}  // namespace platform::http
