// The request logger: its clock text, read by many threads while its own
// thread moves it on, and which requests it writes a line for.
#include "platform/http/request_logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/test_server.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using test_support::HttpConnection;
using test_support::HttpReply;

TEST(RequestLoggerClock, ReadersAlwaysSeeAWholeTimeOfDay) {
  RequestLogger logger;
  static const std::regex time_of_day(R"([0-2]\d:[0-5]\d:[0-6]\d)");
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
  std::vector<std::thread> readers;
  std::vector<std::string> last(4);
  std::vector<int> bad(4, 0);
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      std::string previous;
      while (std::chrono::steady_clock::now() < until) {
        std::string text = logger.ClockText();
        if (!std::regex_match(text, time_of_day)) ++bad[i];
        if (!previous.empty() && text < previous && previous < "23:59:59") {
          ++bad[i];  // the clock went back without passing midnight
        }
        previous = std::move(text);
      }
      last[i] = previous;
    });
  }
  for (auto& t : readers) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(bad[i], 0) << "reader " << i << ", last " << last[i];
  }
}

// The request log written to a file, read back a line at a time.
class LogFile {
 public:
  LogFile()
      : path_(dir_.path() / "requests.log"),
        fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                   0600)),
        writer_(fd_) {}
  ~LogFile() { ::close(fd_); }

  log::LineWriter& writer() { return writer_; }

  // The lines written since the last call.
  std::vector<std::string> NewLines() {
    std::string text = test_support::ReadFile(path_);
    std::vector<std::string> lines;
    for (size_t eol; (eol = text.find('\n', read_)) != std::string::npos;
         read_ = eol + 1) {
      lines.push_back(text.substr(read_, eol - read_));
    }
    return lines;
  }

 private:
  test_support::TempDir dir_;
  std::filesystem::path path_;
  int fd_;
  log::LineWriter writer_;
  size_t read_ = 0;
};

// Each line is written before its reply goes out, so once a reply has been
// read its line is in the file; a line written late for a refused request
// would show up beside the next marker.
TEST(RequestLog, WritesALineForEachRoutedRequestAndNoneForRefusals) {
  TestServer s({.max_connections = 2,
                .header_timeout = 300ms,
                .body_timeout = 300ms,
                .idle_timeout = 400ms,
                .send_timeout = 300ms});
  LogFile log;
  RequestLogger logger(log.writer());
  s.server().Use(logger);
  const int port = s.Start();

  const std::string host = " HTTP/1.1\r\nHost: x\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;               // 0: closed without a reply
    const char* logged_tail;  // the line's method, path and error; or not
    int held = 0;             // silent connections opened first
  } cases[] = {
      {"served", "GET /data" + host + "\r\n", 200, "GET     | /data "},
      {"no route", "GET /other" + host + "\r\n", 404,
       "GET     | /other           | Cannot GET /other"},
      {"other method", "PUT /data" + host + "\r\n", 405,
       "PUT     | /data            | Method Not Allowed"},
      {"handler failed", "GET /fail" + host + "\r\n", 500,
       "GET     | /fail            | store: disk full"},
      // The parser takes any byte from 0x80 up in a target: one that is no
      // UTF-8 shows escaped, in the path and in the error text that quotes
      // it.
      {"a lone byte 9B", "GET /\x9b" + host + "\r\n", 404,
       "GET     | /\\x9b            | Cannot GET /\\x9b"},
      {"bytes FF FE", "GET /\xff\xfe" + host + "\r\n", 404,
       "GET     | /\\xff\\xfe        | Cannot GET /\\xff\\xfe"},
      {"unknown method", "FOO /data" + host + "\r\n", 501, nullptr},
      {"lower-case method", "get /data" + host + "\r\n", 501, nullptr},
      {"unparsable", "GET /data\r\n\r\n", 400, nullptr},
      {"transfer coding",
       "POST /data" + host + "Transfer-Encoding: gzip\r\n\r\n", 400, nullptr},
      {"header too slow", "GET /data" + host, 408, nullptr},
      {"body too slow", "POST /data" + host + "Content-Length: 9\r\n\r\nab",
       408, nullptr},
      {"body too large",
       "POST /data" + host + "Content-Length: 4194305\r\n\r\n", 413, nullptr},
      {"header too large",
       "GET /data" + host + "X: " + std::string(5000, 'a') + "\r\n\r\n", 431,
       nullptr},
      {"client leaves", "GET /da", 0, nullptr},
      {"over the connection limit", "", 503, nullptr, 2},
      {"served after the refusals", "GET /data" + host + "\r\n", 200,
       "GET     | /data "},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<HttpConnection>> held;
    for (int i = 0; i < c.held; ++i) {
      held.push_back(std::make_unique<HttpConnection>(port));
    }
    {
      HttpConnection conn(port);
      ASSERT_TRUE(conn.Send(c.request)) << c.name;
      // A client that leaves just closes: its request stays half sent.
      if (c.status != 0) {
        EXPECT_EQ(conn.Read(false, 2s).status, c.status) << c.name;
      }
    }
    held.clear();
    // A marker on a fresh connection, once a slot is free again.
    int marker = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (marker != 200 && std::chrono::steady_clock::now() < deadline) {
      marker = test_support::Fetch(port, "GET", "/data").status;
      if (marker != 200) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(marker, 200) << c.name;

    std::vector<std::string> lines = log.NewLines();
    ASSERT_EQ(lines.size(), c.logged_tail ? 2u : 1u) << c.name;
    if (c.logged_tail) {
      EXPECT_EQ(lines[0].substr(8, 7), " | " + std::to_string(c.status) + " ")
          << c.name << ": " << lines[0];
      EXPECT_NE(lines[0].find(std::string("127.0.0.1 | ") + c.logged_tail),
                std::string::npos)
          << c.name << ": " << lines[0];
    }
    EXPECT_NE(lines.back().find(" | 200 "), std::string::npos) << lines.back();
  }
}

}  // namespace
}  // namespace platform::http
