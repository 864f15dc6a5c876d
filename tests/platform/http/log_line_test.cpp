#include "platform/http/log_line.hpp"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

using std::chrono::nanoseconds;

// The line of a request at 00:00:00 from 127.0.0.1 that took 5ns, its path
// padded to 15 columns; a failed one when there is an `error` text.
std::string ShortLine(int status, std::string_view method,
                      std::string_view path, bool colour,
                      std::string_view error = {}) {
  std::string line;
  AppendLogLine(line,
                {.time = "00:00:00",
                 .status = status,
                 .latency = nanoseconds(5),
                 .client_ip = "127.0.0.1",
                 .method = method,
                 .path = path,
                 .failed = !error.empty(),
                 .error = error},
                15, colour);
  return line;
}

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

// The request parser refuses C0 controls in a target but not the bytes of
// a C1 control in UTF-8, which a terminal may act on.
TEST(LogLine, ControlsInThePathAndErrorAreEscaped) {
  EXPECT_EQ(ShortLine(404, "GET",
                      "/\xc2\x9b"
                      "2J",
                      false,
                      "Cannot GET /\xc2\x9b"
                      "2J\r\nFAKE"),
            "00:00:00 | 404 |           5ns |       127.0.0.1 | GET     | "
            "/\\xc2\\x9b2J      | Cannot GET /\\xc2\\x9b2J\\r\\nFAKE\n");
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
  // The micro sign takes one column; a text wider than its column is not
  // cut.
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
    std::string line = ShortLine(c.status, c.method, "/data", true);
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
  std::string line = ShortLine(405, "PUT", "/data", true, "Method Not Allowed");
  EXPECT_TRUE(line.ends_with("/data" + std::string(11, ' ') +
                             "\x1b[91m | Method Not Allowed\x1b[0m\n"))
      << line;
}

// One write to a pipe carries 4096 bytes whole: a longer path or error text
// is cut, and the line keeps its colour reset and newline.
TEST(LogLine, ALongPathOrErrorIsCutToFitOneWrite) {
  const std::string head =
      "00:00:00 |\x1b[93m 404 \x1b[0m|           5ns |       127.0.0.1 "
      "|\x1b[96m GET     \x1b[0m| ";
  const std::string error_head = " \x1b[91m | ";
  const std::string tail = "\x1b[0m\n";
  std::string amps(4000, '&');
  std::string escaped = "Cannot GET ";
  for (int i = 0; i < 4000; ++i) escaped += "&amp;";
  // The fixed parts take 93 bytes (79 before the path, 9 between it and
  // the error, 5 at the end), which leaves 4003 for the path and the
  // error. Each cut text ends in the 8 bytes of "...[cut]".
  const size_t kWhole = std::string::npos;
  const struct {
    const char* name;
    std::string path, error;
    size_t path_kept, error_kept;  // bytes before the marker, or kWhole
  } cases[] = {
      // 2001 bytes for the path, 2002 for the error.
      {"both long: half the room each", "/" + amps, escaped, 1993, 1994},
      // The path column is 15 wide: 3988 left.
      {"short path kept whole", "/x", escaped, kWhole, 3980},
      // 3991 left for the path.
      {"short error kept whole", "/" + amps + amps, "Cannot GET /", 3983,
       kWhole},
  };
  for (const auto& c : cases) {
    std::string line = ShortLine(404, "GET", c.path, true, c.error);
    std::string path = c.path_kept == kWhole
                           ? c.path + std::string(15 - c.path.size(), ' ')
                           : c.path.substr(0, c.path_kept) + "...[cut]";
    std::string error = c.error_kept == kWhole
                            ? c.error
                            : c.error.substr(0, c.error_kept) + "...[cut]";
    EXPECT_EQ(line, head + path + error_head + error + tail) << c.name;
    EXPECT_EQ(line.size(), 4096u) << c.name;
  }
}

TEST(LogLine, ACutNeverSplitsACharacter) {
  std::string path = "/";
  for (int i = 0; i < 3000; ++i) path += "é";  // two bytes each
  std::string line = ShortLine(404, "GET", path, false);
  EXPECT_LE(line.size(), kMaxLogLine);
  size_t marker = line.find("...[cut] \n");
  ASSERT_NE(marker, std::string::npos);
  size_t start = line.find("| /") + 3;
  EXPECT_EQ((marker - start) % 2, 0u) << "a character cut in two";
  EXPECT_GT(marker - start, 3900u);
}

}  // namespace
}  // namespace platform::http
