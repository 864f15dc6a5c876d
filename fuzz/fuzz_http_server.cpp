// Raw bytes through the HTTP server's request parsing, routing and request
// log, in process: each input is sent over one loopback connection to a
// Server with the service's request log and routes (handlers that do no
// work), the client half-closes, and the server must answer and close the
// connection within a time limit.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "check.hpp"
#include "platform/http/context.hpp"
#include "platform/http/request_logger.hpp"
#include "platform/http/server.hpp"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using boost::system::error_code;

// A connection must be answered and closed this soon after the client has
// sent everything and half-closed; the server's own drain waits 1 s at
// most.
constexpr auto kConnectionLimit = std::chrono::seconds(5);

struct Harness {
  asio::io_context io{1};
  // Small limits, so that the fuzzer reaches the 431 and 413 replies.
  http::Server server{http::ServerSettings{
      .read_buffer_size = 1024, .max_body_size = 2048, .max_connections = 64}};
  http::RequestLogger logger;
  http::Acceptor acceptor{io.get_executor()};
  asio::ip::tcp::endpoint endpoint;

  Harness() {
    server.Use(logger);
    server.Get("/data", [](http::Context& ctx) -> http::Task<platform::Error> {
      co_return http::SendJson(ctx, {{"products", 3}, {"pictures", 7}});
    });
    server.Post("/data", [](http::Context& ctx) -> http::Task<platform::Error> {
      ctx.SetStatus(201);
      ctx.SetBody("Data saved successfully");
      co_return platform::Error();
    });
    server.Get("/fail", [](http::Context&) -> http::Task<platform::Error> {
      co_return platform::Error("store", platform::Error("disk full"));
    });
    server.Add("PUT", "/echo/",
               [](http::Context& ctx) -> http::Task<platform::Error> {
                 ctx.SetHeader("X-Path", std::string(ctx.path()));
                 // Bodies are counted and dropped as they arrive: echo
                 // their size.
                 ctx.SetBody(std::to_string(ctx.request().body()));
                 co_return platform::Error();
               });
    acceptor.open(asio::ip::tcp::v4());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor.listen();
    endpoint = acceptor.local_endpoint();
    asio::co_spawn(io, server.Serve(acceptor), asio::detached);
  }
};

http::Task<> Client(const asio::ip::tcp::endpoint& endpoint, std::string input,
                    bool& done) {
  http::Socket socket(co_await asio::this_coro::executor);
  auto [connect_ec] = co_await socket.async_connect(endpoint, http::kAwait);
  if (connect_ec) fuzz::Fail("connect to the server");
  // A write error means the server closed early, after an error reply;
  // the reply is still read below.
  co_await asio::async_write(socket, asio::buffer(input), http::kAwait);
  error_code ignored;
  socket.shutdown(http::Socket::shutdown_send, ignored);
  char scratch[4096];
  for (;;) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(scratch), http::kAwait);
    if (ec) break;
  }
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The request log goes to standard output; libFuzzer reports on standard
  // error.
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) fuzz::Fail("/dev/null");
  ::close(null);
  ::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static Harness* harness = new Harness();  // lives as long as the process
  bool done = false;
  asio::co_spawn(
      harness->io,
      Client(harness->endpoint,
             std::string(reinterpret_cast<const char*>(data), size), done),
      asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + kConnectionLimit;
  while (!done) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) fuzz::Fail("the server kept the connection open");
    harness->io.run_one_for(deadline - now);
  }
  // The server side of the connection finishes its coroutine after the
  // client saw the close; let it run to its end before the next input.
  harness->io.poll();
  return 0;
}
