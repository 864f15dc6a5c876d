#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/blocking.hpp"
#include "platform/http/test_server.hpp"
#include "support/http_client.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using test_support::HttpConnection;
using test_support::HttpReply;
using Clock = std::chrono::steady_clock;

constexpr char kGetData[] = "GET /data HTTP/1.1\r\nHost: x\r\n\r\n";

ServerSettings ShortTimeouts() {
  return {.header_timeout = 300ms,
          .body_timeout = 300ms,
          .idle_timeout = 400ms,
          .send_timeout = 300ms};
}

TEST(Limits, SilentClientsAreClosedWithoutAReply) {
  TestServer s(ShortTimeouts());
  int port = s.Start();
  // A new connection that never sends; a kept one that sends no next request.
  HttpConnection silent(port);
  HttpConnection kept(port);
  ASSERT_TRUE(kept.Send(kGetData));
  EXPECT_EQ(kept.Read().body, "57");
  auto start = Clock::now();
  EXPECT_TRUE(silent.ClosedByPeer(2s));
  EXPECT_TRUE(kept.ClosedByPeer(2s));
  EXPECT_GE(Clock::now() - start, 250ms);
}

TEST(Limits, RequestsThatTakeTooLongGet408AndClose) {
  TestServer s(ShortTimeouts());
  int port = s.Start();
  const struct {
    const char* name;
    std::string first;
    std::string trickle;  // sent every 50 ms, 12 times
  } cases[] = {
      {"header stalls", "GET /data HTTP/1.1\r\nHost: x\r\n", ""},
      // Each piece comes well within the body time-out, but the header as
      // a whole takes longer than its own.
      {"header trickles", "GET /data HTTP/1.1\r\n", "X-A: b\r\n"},
      {"body stalls",
       "POST /data HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabcd", ""},
  };
  for (const auto& c : cases) {
    HttpConnection conn(port);
    ASSERT_TRUE(conn.Send(c.first));
    for (int i = 0; i < 12 && !c.trickle.empty(); ++i) {
      std::this_thread::sleep_for(50ms);
      (void)conn.Send(c.trickle);  // refused once the server has answered
    }
    HttpReply r = conn.Read(false, 2s);
    EXPECT_EQ(r.status, 408) << c.name;
    EXPECT_EQ(r.body, "Request Timeout") << c.name;
    EXPECT_TRUE(conn.ClosedByPeer(3s)) << c.name;
  }
}

TEST(Limits, SlowProgressAndLongHandlersAreNotCutOff) {
  TestServer s(ShortTimeouts());
  s.server().Get("/slow", [&s](Context& ctx) -> Task<Error> {
    auto slow = RunBlockingOn(s.blocking_threads(),
                              [] { std::this_thread::sleep_for(1s); });
    co_await std::move(slow);
    ctx.SetBody("done");
    co_return Error();
  });
  int port = s.Start();

  HttpConnection slow(port);
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  // A body whose bytes come 100 ms apart, a second in all.
  HttpConnection upload(port);
  ASSERT_TRUE(upload.Send(
      "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"));
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(upload.Send("u"));
  }
  EXPECT_EQ(upload.Read().body, "10");
  // Requests 150 ms apart keep a connection for longer than the idle time.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(upload.Send(kGetData));
    EXPECT_EQ(upload.Read().body, "57");
  }
  EXPECT_EQ(slow.Read().body, "done");
}

// A client that sends requests and never reads the replies: the server
// gives up on it once the replies stop going out.
TEST(Limits, AClientThatReadsNothingIsClosed) {
  TestServer s(ShortTimeouts());
  const std::string big(1 << 20, 'b');
  s.server().Get("/big", [&big](Context& ctx) -> Task<Error> {
    ctx.SetBody(big);
    co_return Error();
  });
  int port = s.Start();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string requests;
  for (int i = 0; i < 32; ++i)
    requests += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(requests.size()));
  std::this_thread::sleep_for(1s);
  // What the server sent before it gave up, then the end.
  size_t received = 0;
  bool ended = false;
  auto deadline = Clock::now() + 10s;
  while (!ended && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) received += static_cast<size_t>(n);
    ended = n == 0 || (n < 0 && errno == ECONNRESET);
  }
  ::close(fd);
  EXPECT_TRUE(ended);
  EXPECT_LT(received, 16 * big.size());
}

// Resident memory of this process.
size_t ResidentBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<size_t>(resident) *
         static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(Limits, StalledUploadsHoldNoBodies) {
  TestServer s;
  int port = s.Start();
  constexpr int kUploads = 16;
  constexpr size_t kBody = 4 * 1024 * 1024;
  const std::string almost(kBody - 1, 'x');
  size_t before = ResidentBytes();
  std::vector<std::unique_ptr<HttpConnection>> uploads;
  for (int i = 0; i < kUploads; ++i) {
    uploads.push_back(std::make_unique<HttpConnection>(port));
    ASSERT_TRUE(uploads.back()->Send(
        "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: " +
        std::to_string(kBody) + "\r\n\r\n"));
    // Sent from the one string: copies of it would grow this process too.
    ASSERT_TRUE(uploads.back()->Send(almost));
  }
  // The server reads what the kernel buffered meanwhile.
  std::this_thread::sleep_for(1s);
  size_t grown = ResidentBytes() - std::min(before, ResidentBytes());
  EXPECT_LT(grown, kUploads * kBody / 4) << grown << " bytes more";
  for (auto& upload : uploads) {
    ASSERT_TRUE(upload->Send("x"));
    EXPECT_EQ(upload->Read().body, std::to_string(kBody));
  }
}

// A server in a child process of its own, under an open-files limit of
// `nofile`, with `held` descriptors taken by other work. Killed when the
// object goes.
class LimitedServer {
 public:
  LimitedServer(rlim_t nofile, int held) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      rlimit limit;
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = nofile;
      ::setrlimit(RLIMIT_NOFILE, &limit);
      for (int i = 0; i < held; ++i) (void)::open("/dev/null", O_RDONLY);
      TestServer s;
      int port = s.Start();
      (void)!::write(ready[1], &port, sizeof port);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    if (::read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(ready[0]);
  }
  ~LimitedServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(Limits, ConnectionsBeyondWhatTheDescriptorsAllowGet503) {
  const struct {
    const char* name;
    int held;
  } cases[] = {
      // The limit is what the open-files limit leaves after a reserve for
      // other work: 300 - 128 connections.
      {"within the reserve", 0},
      // Other work took more than the reserve: the worker runs out of
      // descriptors before the limit, and still answers every client.
      {"reserve exceeded", 200},
  };
  for (const auto& c : cases) {
    LimitedServer server(300, c.held);
    ASSERT_NE(server.port(), 0) << c.name;
    std::vector<std::unique_ptr<HttpConnection>> clients;
    int served = 0;
    int refused = 0;
    for (int i = 0; i < 400; ++i) {
      clients.push_back(std::make_unique<HttpConnection>(server.port()));
      ASSERT_TRUE(clients.back()->connected()) << c.name << " " << i;
    }
    for (auto& client : clients) {
      (void)client->Send(kGetData);  // a refused one may be closed already
      HttpReply r = client->Read(false, 3s);
      if (r.status == 200) ++served;
      if (r.status == 503) {
        ++refused;
        EXPECT_EQ(r.body,
                  "The connection cannot be served because the limit of 172 "
                  "concurrent connections is exceeded");
      }
      if (r.status == 0) break;  // unanswered: the rest would wait as well
    }
    EXPECT_EQ(served + refused, 400) << c.name;
    if (c.held == 0) {
      EXPECT_EQ(served, 172) << c.name;
    }
    EXPECT_GT(served, 0) << c.name;
  }
}

}  // namespace
}  // namespace platform::http
