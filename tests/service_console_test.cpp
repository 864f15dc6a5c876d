// The real binary and its console: a standard output that nobody reads,
// that is broken or that is closed, and the port setting.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "support/http_client.hpp"
#include "support/log_lines.hpp"
#include "support/pipe.hpp"
#include "support/service.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::Drain;
using test_support::Fetch;
using test_support::FreePort;
using test_support::HttpConnection;
using test_support::kLogStamp;
using test_support::OnPort;
using test_support::Pipe;
using test_support::Service;
using test_support::ServiceOptions;
using test_support::StampedLine;

// Without the banner to watch for: until the port accepts connections.
bool WaitForPort(int port) {
  // At 20 ms a round this sleeps for about 20 s before giving up; every round tries a fresh
  // HttpConnection, since a refused one says nothing about the next.
  for (int i = 0; i < 1000; ++i) {
    if (HttpConnection(port).connected()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// POSTs `count` times on one keep-alive connection; false at the first
// request that gets no 201 in time.
bool PostMany(int port, int count) {
  HttpConnection conn(port);
  // Content-Length must equal the three bytes of x=1: on a kept-alive connection any difference
  // would shift where the next request begins.
  const std::string request =
      "POST /data HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nx=1";
  for (int i = 0; i < count; ++i) {
    // Requests go in lockstep, each reply read before the next send. A service that blocked on its
    // console would therefore show up here as a reply that does not come within 5 s.
    if (!conn.Send(request) || conn.Read(false, 5s).status != 201) {
      ADD_FAILURE() << "request " << i << " was not answered";
      return false;
    }
  }
  return true;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping hits count: "aa" is found
  // twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST(ServiceConsole, ServesOnWhileNobodyReadsStandardOutput) {
  Pipe pipe;
  int port = FreePort();
  ServiceOptions o = OnPort(port);
  o.stdout_fd = pipe.write;
  Service s(o);
  ASSERT_TRUE(WaitForPort(port)) << s.Stderr();
  // More lines than the pipe and the console's buffer hold together.
  constexpr int kRequests = 20000;
  ASSERT_TRUE(PostMany(port, kRequests));

  static const std::regex request(
      R"(\d\d:\d\d:\d\d \| 201 \| +[0-9.]+(ns|µs|ms|s) \|       127\.0\.0\.1 \| POST    \| /data           )");
  static const std::regex notice(
      R"((\d+) console lines dropped: the console is not keeping up)");
  // The requests that the lines of `text` account for, logged or dropped:
  // a look cheap enough to take at every piece the drain reads.
  const auto accounted = [](const std::string& text) {
    const std::string told = " console lines dropped: ";
    size_t dropped = 0;
    for (size_t at = text.find(told); at != std::string::npos;
         at = text.find(told, at + 1)) {
      const size_t start = text.rfind('\n', at);
      dropped +=
          std::stoul(text.substr(start == std::string::npos ? 0 : start + 1));
    }
    return std::pair(Count(text, "| POST    | /data"), dropped);
  };

  // Once somebody reads again, the next line that goes out is preceded by
  // one that says how many were lost. Should that next request come while
  // the console's write is still stuck, its own line is lost as well: the
  // one after it tells of both.
  Drain drain(pipe.read);
  int sent = kRequests;
  bool all_out = false;
  for (int round = 0; round < 10 && !all_out; ++round) {
    ASSERT_TRUE(PostMany(port, 1));
    ++sent;
    all_out = drain.WaitFor(
        [&](const std::string& text) {
          const auto [logged, dropped] = accounted(text);
          return logged + dropped == static_cast<size_t>(sent);
        },
        5s);
  }
  ASSERT_TRUE(all_out) << "the last request's line is not out";
  ::kill(-s.pid(), SIGKILL);
  ASSERT_TRUE(s.WaitForExit());
  pipe.CloseWrite();
  const std::string text = drain.Text();

  std::vector<std::string> lines = test_support::RequestLines(text);
  ASSERT_FALSE(lines.empty()) << text.substr(0, 1000);
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(line, notice) ||
                std::regex_match(line, request))
        << line;
  }
  const auto [logged, dropped] = accounted(text);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(logged + dropped, static_cast<size_t>(sent));
  EXPECT_TRUE(std::regex_match(lines.back(), request)) << lines.back();
}

TEST(ServiceConsole, ABrokenStandardOutputIsReportedOncePerProcess) {
  Pipe pipe;
  pipe.CloseRead();
  int port = FreePort();
  ServiceOptions o = OnPort(port);
  o.stdout_fd = pipe.write;
  Service s(o);
  ASSERT_TRUE(WaitForPort(port)) << s.Stderr();
  ASSERT_TRUE(PostMany(port, 500));
  // The parent's banner and the worker's request lines: one report each.
  const std::string report = "Failed to write to log, write: Broken pipe";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (Count(s.Stderr(), report) < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::string err = s.Stderr();
  EXPECT_TRUE(std::regex_match(
      err, std::regex("(" + std::string(kLogStamp) +
                      "Failed to write to log, write: Broken pipe\n){2}")))
      << err.substr(0, 1000) << "\n"
      << Count(err, "\n") << " lines";
}

// Returns what descriptor `fd` of process `pid` is open on, read from its link in /proc, or ""
// when the link cannot be read. readlink adds no terminating zero, so the length comes from its
// result.
std::string FdTarget(pid_t pid, int fd) {
  char target[256];
  std::string link =
      "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

TEST(ServiceConsole, AClosedStandardOutputIsOpenedOnDevNull) {
  int port = FreePort();
  ServiceOptions o = OnPort(port);
  // A process started without descriptor 1 would get that number for the next file or socket it
  // opens, and console lines would then go there.
  o.stdout_fd = -1;
  Service s(o);
  ASSERT_TRUE(WaitForPort(port)) << s.Stderr();
  EXPECT_TRUE(PostMany(port, 3));
  std::string pid = std::to_string(s.pid());
  std::string children =
      test_support::ReadFile("/proc/" + pid + "/task/" + pid + "/children");
  ASSERT_FALSE(children.empty());
  // The children file lists pids separated by spaces, and stoi stops at the first space, which
  // gives the first worker. It throws on empty text, hence the assertion before it.
  pid_t worker = std::stoi(children);
  // Neither the banner nor a request line went into a database connection.
  EXPECT_EQ(FdTarget(s.pid(), 1), "/dev/null");
  EXPECT_EQ(FdTarget(worker, 1), "/dev/null");
  EXPECT_EQ(s.Stderr(), "");
}

TEST(ServiceConsole, PortMustBeAWholeNumberFrom1To65535) {
  // 65536 is the first number past the range. "80a", " 80" and "+80" are forms that a lenient
  // conversion such as atoi would read as 80.
  const char* cases[] = {"0",  "99999", "65536", "abc",
                         "-1", "80a",   " 80",   "+80"};
  for (const char* port : cases) {
    ServiceOptions o;
    o.env["PORT"] = port;
    Service s(o);
    std::optional<int> status = s.WaitForExit();
    ASSERT_TRUE(status) << port;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << port;
    EXPECT_TRUE(std::regex_match(
        s.Stderr(), StampedLine("PORT \"" + std::string(port) +
                                "\" is not a port number: give a whole "
                                "number from 1 to 65535")))
        << port << ": " << s.Stderr();
    EXPECT_EQ(s.Stdout(), "") << port << ": no banner";
  }
}

TEST(ServiceConsole, ShopConcurrencyMustBeAWholeNumberFrom1To64) {
  // 0 and 65 lie just outside the range; "8x", " 8", "+8" and "1.5" begin with a usable number for
  // a lenient conversion, but must be refused whole.
  const char* cases[] = {"0", "65", "abc", "-1", "8x", " 8", "+8", "1.5"};
  for (const char* n : cases) {
    ServiceOptions o;
    o.env["SHOP_CONCURRENCY"] = n;
    Service s(o);
    std::optional<int> status = s.WaitForExit();
    ASSERT_TRUE(status) << n;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << n;
    EXPECT_TRUE(std::regex_match(
        s.Stderr(), StampedLine("SHOP_CONCURRENCY \"" + std::string(n) +
                                "\" is not a request count: give a whole "
                                "number from 1 to 64")))
        << n << ": " << s.Stderr();
    EXPECT_EQ(s.Stdout(), "") << n << ": no banner";
  }
  // Unset, empty, 1 and 64 start.
  for (std::optional<std::string> n :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("1"), std::optional<std::string>("64")}) {
    int port = FreePort();
    ServiceOptions o = OnPort(port);
    // An optional without a value leaves the variable unset, which is a different case from the
    // empty string; both must start.
    o.env["SHOP_CONCURRENCY"] = n;
    Service s(o);
    EXPECT_TRUE(s.WaitUntilServing(port))
        << n.value_or("unset") << ": " << s.Stderr();
  }
}

}  // namespace
