/*
 * Runs a real server on a loopback port and checks what clients get back over sockets. Each test
 * builds its own TestServer, adds any extra routes, calls Start for the port, and then talks to it
 * through Fetch or through an HttpConnection that sends raw bytes. One thread does the serving, so
 * a handler that held it would stall every other client; blocking work goes to a separate pool and
 * the handler resumes when that work ends. The tests move from single replies to reused
 * connections, refused input, blocking handlers and connection limits.
 */
#include "platform/http/server.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/http/blocking.hpp"
#include "platform/http/test_server.hpp"
#include "support/http_client.hpp"
#include "support/process_state.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using test_support::Fetch;
using test_support::HttpConnection;
using test_support::HttpReply;

TEST(Server, RepliesWithDefaultsAndJson) {
  TestServer s;
  int port = s.Start();

  // The handler sets just a status and a body, so the Content-Type and Date checked here are what
  // the server adds by itself.
  HttpReply r = Fetch(port, "POST", "/data", "anything at all");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "Data saved successfully");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(r.Header("Date").empty());
  EXPECT_FALSE(r.HasHeader("Server"));

  r = Fetch(port, "GET", "/data?page=3");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "57");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");

  // This handler sets nothing at all: the status falls back to 200, and an empty body is announced
  // by its length, with no type.
  r = Fetch(port, "GET", "/empty");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), "0");
  EXPECT_FALSE(r.HasHeader("Content-Type"));

  // The route is registered as /echo, so matching ignores case and trailing slashes. The handler
  // still sees the path as the client wrote it, with the query cut off.
  r = Fetch(port, "GET", "/ECHO//?x=%41");
  EXPECT_EQ(r.body, "/ECHO//|127.0.0.1");
}

TEST(Server, DefaultRepliesForUnroutedRequests) {
  TestServer s;
  int port = s.Start();
  // A known path with the wrong method gives 405 and lists the methods it has, while an unknown
  // path gives 404 with the target HTML-escaped in the text. A method the server does not know
  // gives 501 even on a routed path, and "get" counts as unknown because methods are
  // case-sensitive. For /fail the returned error replaces the body the handler had already set.
  const struct {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* allow;
  } cases[] = {
      {"PUT", "/data", 405, "Method Not Allowed", "GET, POST"},
      {"DELETE", "/Data/", 405, "Method Not Allowed", "GET, POST"},
      {"OPTIONS", "/data", 405, "Method Not Allowed", "GET, POST"},
      {"GET", "/other", 404, "Cannot GET /other", nullptr},
      {"GET", "/it's", 404, "Cannot GET /it&#39;s", nullptr},
      {"PATCH", "/<b>\"q\"&", 404, "Cannot PATCH /&lt;b&gt;&#34;q&#34;&amp;",
       nullptr},
      {"FOO", "/data", 501, "Not Implemented", nullptr},
      {"get", "/data", 501, "Not Implemented", nullptr},
      {"GET", "/fail", 500, "store: disk full", nullptr},
      {"GET", "/teapot", 418, "short and stout", nullptr},
      {"GET", "/busy", 503, "import: busy", nullptr},
  };
  for (const auto& c : cases) {
    HttpReply r = Fetch(port, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    // A null `allow` means the reply must carry no Allow value, which reads back as an empty
    // string.
    EXPECT_EQ(r.Header("Allow"), c.allow ? c.allow : "")
        << c.method << " " << c.target;
  }
}

TEST(Server, HeadGetsHeadersWithoutBodyAndTheConnectionStaysUsable) {
  TestServer s;
  int port = s.Start();
  HttpConnection conn(port);
  ASSERT_TRUE(
      conn.Send("HEAD /data HTTP/1.1\r\nHost: x\r\n\r\n"
                "POST /data HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  // The reader must be told that this answers a HEAD, or it would wait for the 18 bytes of "Method
  // Not Allowed" that Content-Length announces. Both requests went out in one send, so if the
  // server did write those bytes they would stand in front of the second reply and spoil its
  // parsing.
  HttpReply head = conn.Read(/*head_request=*/true);
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.Header("Allow"), "GET, POST");
  EXPECT_EQ(head.Header("Content-Length"), "18");
  HttpReply post = conn.Read();
  EXPECT_EQ(post.status, 201);
  EXPECT_EQ(post.body, "Data saved successfully");
}

TEST(Server, KeepAliveAndConnectionClose) {
  TestServer s;
  int port = s.Start();
  HttpConnection conn(port);
  // HTTP/1.1 connections persist unless one side says otherwise, so all three rounds use the same
  // socket.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(conn.Send("GET /data HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(conn.Read().body, "57");
  }
  ASSERT_TRUE(
      conn.Send("GET /data HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  HttpReply last = conn.Read();
  EXPECT_EQ(last.Header("Connection"), "close");
  EXPECT_TRUE(conn.ClosedByPeer());
}

// A request header of `size` bytes, blank line included.
std::string HeaderOfSize(size_t size) {
  std::string head =
      "POST /data HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nX-Pad: ";
  std::string tail = "\r\n\r\n";
  // The fixed text takes 60 bytes, so a size of 4096 gets 4036 bytes of padding. A size below 60
  // would wrap the unsigned subtraction and make the string constructor throw.
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

TEST(Server, UnreadableRequestsGetTheirStatusAndTheConnectionCloses) {
  TestServer s;
  int port = s.Start();
  // The limit of 4 MiB is 4194304 bytes, so 4194305 and the chunk size 400001 in hex are both one
  // byte over. The declared case sends no body at all: the header alone is enough for the refusal.
  const struct {
    const char* name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"header over the buffer", HeaderOfSize(4097), 431,
       "Request Header Fields Too Large"},
      {"endless header", "GET /data HTTP/1.1\r\nX: " + std::string(20000, 'a'),
       431, "Request Header Fields Too Large"},
      {"declared body over 4 MiB",
       "POST /data HTTP/1.1\r\nHost: x\r\nContent-Length: 4194305\r\n\r\n", 413,
       "Request Entity Too Large"},
      {"chunked body over 4 MiB",
       "POST /data HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n400001\r\n" +
           std::string(0x400001, 'b') + "\r\n0\r\n\r\n",
       413, "Request Entity Too Large"},
      {"malformed request line", "GET /data\r\n\r\n", 400, "bad target"},
      {"bad method token", "G(T /data HTTP/1.1\r\n\r\n", 400, "bad method"},
      {"bare LF", "GET /data HTTP/1.1\nHost: x\n\n", 400, "bad version"},
      {"bad header line", "GET /data HTTP/1.1\r\nNo colon here\r\n\r\n", 400,
       "bad field"},
  };
  for (const auto& c : cases) {
    HttpConnection conn(port);
    // The result is left unchecked because the server may answer and close before a long request
    // has been sent in full.
    conn.Send(c.request);
    HttpReply r = conn.Read();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    // After a request that could not be read there is no telling where the next one starts, so the
    // connection cannot be reused.
    EXPECT_TRUE(conn.ClosedByPeer()) << c.name;
  }
  // The largest header that fits the buffer is served.
  HttpConnection conn(port);
  // One byte less than the refused 4097 above, which pins the limit from both sides.
  conn.Send(HeaderOfSize(4096));
  EXPECT_EQ(conn.Read().status, 201);
  // A body of exactly 4 MiB is read.
  HttpReply big =
      Fetch(port, "POST", "/data", std::string(4 * 1024 * 1024, 'x'));
  EXPECT_EQ(big.status, 201);
}

TEST(Server, BlockingWorkKeepsWhatItCapturesAndPassesOnItsException) {
  TestServer s;
  // Captures too big for std::function's own buffer, so they live on the
  // heap and move from the handler's frame to the thread and back.
  const std::string big(256, 'b');
  // `seen` is captured by reference across threads. That holds because it lives in the coroutine's
  // frame, which stays suspended at co_await until the work has finished.
  s.server().Get("/work", [big, &s](Context& ctx) -> Task<Error> {
    std::string seen;
    auto copy =
        RunBlockingOn(s.blocking_threads(), [big, &seen] { seen = big; });
    co_await std::move(copy);
    std::string failure;
    try {
      auto fail = RunBlockingOn(s.blocking_threads(), [big] {
        throw std::runtime_error(big.substr(0, 4));
      });
      // The exception is thrown on a pool thread but comes out of this co_await, so an ordinary
      // catch in the handler sees it.
      co_await std::move(fail);
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
    ctx.SetBody(std::to_string(seen.size()) + " " + failure);
    co_return Error();
  });
  int port = s.Start();
  // Repeating the request shows that one run does not use up the handler's own copy of `big`. The
  // 256 is the size of `seen`, and "bbbb" the first four letters carried by the exception.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Fetch(port, "GET", "/work").body, "256 bbbb");
}

TEST(Server, ABlockingHandlerLeavesTheWorkerServing) {
  TestServer s;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started = false;
  s.server().Get("/slow", [&](Context& ctx) -> Task<Error> {
    auto slow = RunBlockingOn(s.blocking_threads(), [&] {
      // Tells the test that the pool thread is really occupied; before that, a quick reply to
      // another client would prove nothing.
      started = true;
      released.wait();
    });
    co_await std::move(slow);
    ctx.SetBody("done");
    co_return Error();
  });
  int port = s.Start();

  HttpConnection slow(port);
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  while (!started) std::this_thread::yield();
  // The worker's one thread answers others while /slow blocks its own.
  EXPECT_EQ(Fetch(port, "POST", "/data").status, 201);
  // Released only after the other reply has been read, so that reply cannot have waited for /slow.
  // Without the release the read below would get no "done".
  release.set_value();
  EXPECT_EQ(slow.Read().body, "done");
}

TEST(Server, SlowAndIdleClientsDoNotHoldUpOthers) {
  test_support::SavedFilesLimit limits;
  ASSERT_TRUE(limits.ok());
  // Client and server ends live in this one process, so 3000 connections need at least 6000
  // descriptors. The soft limit can go no higher than the hard one, hence the minimum.
  ASSERT_TRUE(limits.SetSoft(std::min<rlim_t>(limits.saved().rlim_max, 20000)));

  TestServer s;
  int port = s.Start();
  HttpConnection trickle(port);
  std::string request =
      "POST /data HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  // Ten bytes are just "POST /data"; the loop further down sends the rest one byte at a time,
  // starting at index 10.
  trickle.Send(request.substr(0, 10));

  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 3000; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(port));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  EXPECT_EQ(Fetch(port, "POST", "/data").status, 201);
  for (size_t i = 10; i < request.size(); ++i)
    trickle.Send(request.substr(i, 1));
  EXPECT_EQ(trickle.Read().status, 201);
  // Every idle connection is still served.
  ASSERT_TRUE(idle.front()->Send(request));
  EXPECT_EQ(idle.front()->Read().status, 201);
}

TEST(Server, ConnectionsBeyondTheLimitGet503) {
  TestServer s({.max_connections = 2});
  int port = s.Start();
  auto first = std::make_unique<HttpConnection>(port);
  HttpConnection second(port);
  // Both are counted once served.
  first->Send("GET /data HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(first->Read().status, 200);
  second.Send("GET /data HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(second.Read().status, 200);

  // Nothing is sent on this connection: the refusal comes on connecting, without waiting for a
  // request.
  HttpConnection third(port);
  HttpReply refused = third.Read();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body,
            "The connection cannot be served because the limit of 2 concurrent "
            "connections is exceeded");
  EXPECT_TRUE(third.ClosedByPeer());

  first.reset();
  // Once a slot is free again the next connection is served.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The server learns of the closed client in its own time, so early attempts may still be
  // refused. Each attempt opens a new connection, since a refused one is closed.
  while (std::chrono::steady_clock::now() < deadline) {
    HttpConnection next(port);
    next.Send("GET /data HTTP/1.1\r\nHost: x\r\n\r\n");
    if (next.Read().status == 200) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "a freed slot was never reused";
}

}  // namespace
}  // namespace platform::http
