#include "platform/http/log_line.hpp"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

using std::chrono::nanoseconds;

TEST(LogLine, PlainLayout) {
  std::string line;
  AppendLogLine(line,
                {.time = "10:15:42",
                 .status = 200,
                 .latency = nanoseconds(1'503'207'000),
                 .client_ip = "127.0.0.1",
                 .method = "GET",
                 .path = "/data"},
                15, false);
  EXPECT_EQ(line,
            "10:15:42 | 200 |     1.503207s |       127.0.0.1 | GET     | "
            "/data           \n");
}

TEST(LogLine, ErrorPartWideColumnsAndMicroSign) {
  std::string line;
  AppendLogLine(line,
                {.time = "10:15:42",
                 .status = 404,
                 .latency = nanoseconds(21'042),
                 .client_ip = "192.168.100.200",
                 .method = "OPTIONS",
                 .path = "/a-path-longer-than-fifteen",
                 .failed = true,
                 .error = "Cannot GET /x"},
                15, false);
  // The micro sign takes one column; a longer text is never cut.
  EXPECT_EQ(line,
            "10:15:42 | 404 |      21.042µs | 192.168.100.200 | OPTIONS | "
            "/a-path-longer-than-fifteen  | Cannot GET /x\n");
}

TEST(LogLine, Colours) {
  const struct {
    int status;
    const char* method;
    const char* status_colour;
    const char* method_colour;
  } cases[] = {
      {200, "GET", "\x1b[92m", "\x1b[96m"},
      {301, "POST", "\x1b[94m", "\x1b[92m"},
      {404, "PUT", "\x1b[93m", "\x1b[93m"},
      {500, "DELETE", "\x1b[91m", "\x1b[91m"},
      {199, "PATCH", "\x1b[91m", "\x1b[97m"},
      {201, "HEAD", "\x1b[92m", "\x1b[95m"},
      {201, "OPTIONS", "\x1b[92m", "\x1b[94m"},
      {201, "TRACE", "\x1b[92m", "\x1b[0m"},
  };
  for (const auto& c : cases) {
    std::string line;
    AppendLogLine(line,
                  {.time = "00:00:00",
                   .status = c.status,
                   .latency = nanoseconds(5),
                   .client_ip = "127.0.0.1",
                   .method = c.method,
                   .path = "/data"},
                  15, true);
    std::string method_col = c.method;
    method_col.resize(7, ' ');
    EXPECT_EQ(line, std::string("00:00:00 |") + c.status_colour + " " +
                        std::to_string(c.status) +
                        " \x1b[0m|           5ns |       "
                        "127.0.0.1 |" +
                        c.method_colour + " " + method_col +
                        " \x1b[0m| /data           \n")
        << c.status << " " << c.method;
  }
  std::string line;
  AppendLogLine(line,
                {.time = "00:00:00",
                 .status = 405,
                 .latency = nanoseconds(5),
                 .client_ip = "127.0.0.1",
                 .method = "PUT",
                 .path = "/data",
                 .failed = true,
                 .error = "Method Not Allowed"},
                15, true);
  EXPECT_TRUE(line.ends_with("/data" + std::string(11, ' ') +
                             "\x1b[91m | Method Not Allowed\x1b[0m\n"))
      << line;
}

}  // namespace
}  // namespace platform::http
