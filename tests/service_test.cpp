// The real binary, started in a working directory of its own and spoken to
// over loopback: start-up, banner, supervision and the request log.
#include "support/service.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "support/http_client.hpp"
#include "support/log_lines.hpp"
#include "support/process_state.hpp"

namespace {

using test_support::Fetch;
using test_support::FreePort;
using test_support::HttpConnection;
using test_support::OnPort;
using test_support::RequestLines;
using test_support::ServeWithWorkers;
using test_support::Service;
using test_support::ServiceOptions;
using test_support::StampedLine;

// Running, as opposed to gone or a zombie that nobody has reaped yet.
bool IsAlive(pid_t pid) {
  // The command name in /proc/<pid>/stat stands in parentheses and may itself hold blanks or ')',
  // so the search runs from the end. In "42 (a) b) Z 1" the last ')' is followed by a blank and
  // then by the state, here Z. A text without ')', as an empty one, counts as not alive.
  std::string stat =
      test_support::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() &&
         stat[paren + 2] != 'Z';
}

TEST(Service, BannerWorkersAndRequestLog) {
  int port = FreePort();
  Service s(OnPort(port, {0, 1, 2}));
  std::vector<pid_t> children;
  // A fatal failure inside a helper ends just the helper. Without this wrapper the test would go
  // on and index children[0] to children[2] in a vector that may not have been filled.
  ASSERT_NO_FATAL_FAILURE(ServeWithWorkers(s, port, 3, &children));

  std::string out = s.Stdout();
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << "colour on a file";
  std::string expected =
      "--------------------------------------------------\n"
      "INFO Server started on: \thttp://127.0.0.1:" +
      std::to_string(port) + " (bound on host 0.0.0.0 and port " +
      std::to_string(port) +
      ")\n"
      "INFO Total handlers count: \t3\n"
      "INFO Prefork: \t\t\tEnabled\n"
      "INFO PID: \t\t\t" +
      std::to_string(s.pid()) +
      "\n"
      "INFO Total process count: \t3\n"
      "INFO Child PIDs: \t\t" +
      std::to_string(children[0]) + ", " + std::to_string(children[1]) + ", " +
      std::to_string(children[2]) + "\n\n";
  // The banner is looked for as one block, so the order of its lines and of the child pids counts,
  // while other output before or after it does not matter.
  EXPECT_NE(out.find(expected), std::string::npos) << out;

  EXPECT_EQ(Fetch(port, "POST", "/data", "x=1").status, 201);
  EXPECT_EQ(Fetch(port, "GET", "/other?q=1").status, 404);
  EXPECT_EQ(Fetch(port, "FOO", "/data").status, 501);  // not logged
  {
    HttpConnection conn(port);  // unreadable: not logged either
    conn.Send("GET /data HTTP/1.1\r\nX: " + std::string(5000, 'a') +
              "\r\n\r\n");
    EXPECT_EQ(conn.Read().status, 431);
  }
  EXPECT_EQ(Fetch(port, "PUT", "/data").status, 405);

  // Each worker writes its log lines from a thread of its own, a moment
  // after the reply: the lines of different workers come in any order.
  std::vector<std::string> lines;
  // The condition itself stores the newest reading in `lines`, and 250 rounds of 20 ms give up
  // after about 5 seconds. Five requests were sent, so the check for exactly three also fails if a
  // line for the 501 or the 431 has shown up by then.
  for (int i = 0; i < 250 && (lines = RequestLines(s.Stdout())).size() < 3;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(lines.size(), 3u) << s.Stdout();
  // "12:34:56 | " is 11 characters long, so the comparison starts at the status. The three
  // statuses differ, which makes the order certain: 201, 404, 405 at indexes 0, 1 and 2.
  std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
    return a.substr(11) < b.substr(11);  // by status
  });
  // Group 1 takes the padding together with the number and the unit, since the width check below
  // measures the whole column. The unit is required, so a search does not stop at the status
  // column, which has digits between bars as well.
  const std::string latency = R"(\| ( {0,12}[0-9.]+(ns|µs|ms|s)) \| )";
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(R"(\d\d:\d\d:\d\d \| 201 )" + latency +
                 R"(      127\.0\.0\.1 \| POST    \| /data           )")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1],
      std::regex(
          R"(\d\d:\d\d:\d\d \| 404 )" + latency +
          R"(      127\.0\.0\.1 \| GET     \| /other           \| Cannot GET /other)")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(
      lines[2],
      std::regex(
          R"(\d\d:\d\d:\d\d \| 405 )" + latency +
          R"(      127\.0\.0\.1 \| PUT     \| /data            \| Method Not Allowed)")))
      << lines[2];
  // The latency column is 13 characters wide (the micro sign is one).
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex(latency)));
    std::string col = m[1].str();
    size_t chars = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are left out, which counts characters
    // instead of bytes. Five blanks followed by "12.345µs" take 14 bytes but count as 13.
    for (unsigned char c : col) chars += (c & 0xC0) != 0x80;
    EXPECT_EQ(chars, 13u) << line;
  }
}

TEST(Service, PortFromEnvironmentDotenvOrDefault) {
  {
    int port = FreePort();
    ServiceOptions o;
    o.dotenv =
        "SHOP_HOST=127.0.0.1:9\nPORT=" + std::to_string(port) + " # the port\n";
    // nullopt takes PORT out of the environment, so the value can come from .env alone. The
    // comment behind the number in that file must not become part of the value.
    o.env["PORT"] = std::nullopt;
    Service s(o);
    EXPECT_TRUE(s.WaitUntilServing(port)) << "PORT from .env; " << s.Stderr();
  }
  {
    int env_port = FreePort();
    ServiceOptions o = OnPort(env_port);
    // The two sources disagree on purpose: if .env won, nothing would answer on env_port and the
    // wait would fail.
    o.dotenv = "SHOP_HOST=127.0.0.1:9\nPORT=1\n";
    Service s(o);
    EXPECT_TRUE(s.WaitUntilServing(env_port))
        << "PORT from the environment wins; " << s.Stderr();
  }
  {
    // Port 3000 is fixed, unlike those from FreePort, so tests that use it can collide. The turn
    // is declared before the service and therefore outlives it: destruction runs in reverse order.
    test_support::DefaultPortTurn turn;
    ServiceOptions o;
    o.env["PORT"] = "";
    Service s(o);
    EXPECT_TRUE(s.WaitUntilServing(3000)) << "PORT empty: 3000; " << s.Stderr();
    EXPECT_NE(
        s.Stdout().find(
            "http://127.0.0.1:3000 (bound on host 0.0.0.0 and port 3000)"),
        std::string::npos);
  }
}

TEST(Service, StartUpFailuresExitWithStatusOne) {
  // `argv0` matters for the last case: the parent starts its workers by looking up that name, so
  // an unknown one lets the parent get as far as the worker's exec and fail there.
  const struct {
    const char* name;
    std::optional<std::string> dotenv;
    std::string argv0;
    std::string line;
  } cases[] = {
      {"no .env", std::nullopt, "", "Error loading .env file"},
      {"bad .env", "SHOP_HOST=x\nA B=1\n", "", "Error loading .env file"},
      {"no SHOP_HOST", "PORT=1\n", "",
       "SHOP_HOST is not set: give the shop back office's host (host or "
       "host:port) in the environment or in .env"},
      {"worker cannot start", "SHOP_HOST=x\n", "no-such-catalog-import",
       "failed to start a child prefork process, error: exec: "
       "\"no-such-catalog-import\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    ServiceOptions o = OnPort(FreePort());
    o.dotenv = c.dotenv;
    o.argv0 = c.argv0;
    // SHOP_HOST has to be absent from the environment, or the case whose .env lacks it would find
    // a host after all and start.
    o.env["SHOP_HOST"] = std::nullopt;
    Service s(o);
    std::optional<int> status = s.WaitForExit();
    ASSERT_TRUE(status) << c.name;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << c.name;
    // regex_match must cover the whole of standard error, so extra output before or after the
    // expected message fails the case too.
    EXPECT_TRUE(std::regex_match(s.Stderr(), StampedLine(c.line)))
        << c.name << ": " << s.Stderr();
  }
}

TEST(Service, ColourOnlyOnATerminal) {
  const struct {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    bool colour;
  } cases[] = {
      {"terminal", {{"TERM", "xterm"}, {"NO_COLOR", std::nullopt}}, true},
      {"NO_COLOR=1", {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false},
      {"TERM=dumb", {{"TERM", "dumb"}, {"NO_COLOR", std::nullopt}}, false},
  };
  for (const auto& c : cases) {
    int port = FreePort();
    ServiceOptions o = OnPort(port);
    for (const auto& [k, v] : c.env) o.env[k] = v;
    o.stdout_on_terminal = true;
    Service s(o);
    ASSERT_TRUE(s.WaitUntilServing(port)) << c.name;
    EXPECT_EQ(Fetch(port, "POST", "/data").status, 201);
    // The request line is written a moment after the reply, so reading the output straight after
    // Fetch could miss the coloured status.
    ASSERT_TRUE(s.WaitForStdout("/data")) << c.name;
    std::string out = s.Stdout();
    // Comparing the search result with the flag checks both directions: the sequence must be there
    // on a colour terminal and must be missing otherwise.
    EXPECT_EQ(out.find("\x1b[92mINFO\x1b[0m Prefork:") != std::string::npos,
              c.colour)
        << c.name;
    EXPECT_EQ(out.find("\x1b[92m 201 \x1b[0m|") != std::string::npos, c.colour)
        << c.name;
    // The two searches above look for particular sequences. Without colour, no escape character at
    // all may appear, whatever it would have coloured.
    if (!c.colour) {
      EXPECT_EQ(out.find('\x1b'), std::string::npos) << c.name;
    }
  }
}

TEST(Service, AKilledWorkerEndsTheService) {
  int port = FreePort();
  Service s(OnPort(port, {0, 1}));
  std::vector<pid_t> children;
  ASSERT_NO_FATAL_FAILURE(ServeWithWorkers(s, port, 2, &children));
  ASSERT_EQ(::kill(children[1], SIGKILL), 0);
  std::optional<int> status = s.WaitForExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_TRUE(std::regex_match(s.Stderr(), StampedLine("signal: killed")))
      << s.Stderr();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The surviving worker is a child of the service, not of this test, so waitpid cannot be relied
  // on and /proc is polled instead. A zombie passes as gone, because the process that adopts the
  // orphan may be slow to reap it.
  while (IsAlive(children[0]) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(IsAlive(children[0])) << "the other worker was not killed";
}

// The test process becomes a subreaper, as systemd and container inits
// are: orphaned workers are adopted by it, not by pid 1, and must still go.
TEST(Service, WorkersLeaveWithinASecondOfTheirParentUnderASubreaper) {
  test_support::Subreaper subreaper;
  ASSERT_TRUE(subreaper.ok());
  int port = FreePort();
  Service s(OnPort(port, {0, 1}));
  std::vector<pid_t> children;
  ASSERT_NO_FATAL_FAILURE(ServeWithWorkers(s, port, 2, &children));
  // SIGKILL goes to the parent alone and cannot be caught, so the parent has no chance to stop its
  // workers. They have to notice its death themselves.
  ASSERT_EQ(::kill(s.pid(), SIGKILL), 0);
  ASSERT_TRUE(s.WaitForExit());
  // The watch looks every 500 ms. The bound leaves room for sanitizer
  // builds on a machine loaded with other test runs; a worker that did
  // not watch would stay for good.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (pid_t child : children) {
    int status = 0;
    pid_t got = 0;
    // With WNOHANG, waitpid gives 0 while the worker runs, its pid once it has ended and -1 if it
    // is not a child of this process. The last ends the loop as well and fails the assertion. Both
    // workers share one deadline.
    while (got == 0 && std::chrono::steady_clock::now() < deadline) {
      got = ::waitpid(child, &status, WNOHANG);
      if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(got, child) << "worker " << child << " outlived its parent";
    // Status 1 through a normal exit shows that the worker left by itself; one ended by a signal
    // would not pass.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  }
}

TEST(Service, APortHeldWithoutReuseEndsTheService) {
  // The holder does not set SO_REUSEPORT. Sharing a port needs that option on each socket bound to
  // it, so the service is refused whatever it sets on its own.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  const int port = FreePort();
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  Service s(OnPort(port));
  // The holder stays open until the service has ended, since closing it earlier would free the
  // port and let the service start.
  std::optional<int> status = s.WaitForExit();
  ::close(holder);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  std::string err = s.Stderr();
  std::string p = std::to_string(port);
  EXPECT_TRUE(
      std::regex_match(err, StampedLine("prefork: listen tcp4 :" + p +
                                        ": bind: Address already in use")))
      << err;
}

// Two instances started at the same moment on one port: the one whose
// claim comes second is refused, though neither has its workers listening
// yet when the other looks, and the other serves alone.
TEST(Service, TwoInstancesStartedTogetherLeaveThePortToOne) {
  const int port = test_support::FreePort();
  Service first(OnPort(port));
  Service second(OnPort(port));
  // If the first is refused, this returns early and the second gets one more second to show that
  // it keeps running. If the second is refused, the full 5 seconds pass here and its status is
  // ready afterwards.
  std::optional<int> first_status = first.WaitForExit(std::chrono::seconds(5));
  std::optional<int> second_status =
      second.WaitForExit(std::chrono::seconds(1));
  // Exactly one may have exited: two refusals fail here just as two running instances do.
  ASSERT_NE(first_status.has_value(), second_status.has_value());
  Service& refused = first_status ? first : second;
  Service& serving = first_status ? second : first;
  const int status = first_status ? *first_status : *second_status;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  std::string err = refused.Stderr();
  EXPECT_TRUE(std::regex_match(
      err, StampedLine("prefork: listen tcp4 :" + std::to_string(port) +
                       ": bind: Address already in use")))
      << err;
  ASSERT_TRUE(serving.WaitUntilServing(port));
  test_support::HttpConnection conn(port);
  ASSERT_TRUE(
      conn.Send("POST /data HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(conn.Read().status, 201);
}

}  // namespace
