#include "platform/http/server.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory_resource>
#include <new>
#include <optional>
#include <thread>

#include "platform/http/reply.hpp"
#include "platform/http/request_reader.hpp"
#include "platform/log/logger.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// How long the accept loop waits when descriptors or memory run out.
constexpr auto kAcceptPause = std::chrono::milliseconds(10);

}  // namespace

Task<Error> Next::operator()() { return server_.RunChain(ctx_, stage_); }

bool IsRouted(std::string_view method) { return IsStandardMethod(method); }

// With two stages, stage 0 gets a Next that holds 1, calling it runs stage 1 with a Next that
// holds 2, and calling that reaches the router. A stage that returns without calling its Next ends
// the chain there. The Next lives in this coroutine's frame, so a stage must not keep it after
// returning.
Task<Error> Server::RunChain(Context& ctx, size_t stage) const {
  if (stage < stages_.size()) {
    Next next(*this, ctx, stage + 1);
    co_return co_await stages_[stage](ctx, next);
  }
  co_return co_await router_.Dispatch(ctx);
}

Task<Error> Server::Serve(Acceptor& acceptor) {
  auto executor = co_await asio::this_coro::executor;
  connection_limit_ = std::min(settings_.max_connections, DescriptorBudget());
  reserve_.Keep();
  // The accept made with the reserve descriptor must not wait.
  error_code ignored;
  acceptor.non_blocking(true, ignored);
  asio::co_spawn(executor, served_.WatchDeadlines(WatchPeriod(settings_)),
                 asio::detached);
  for (RequestObserver* observer : observers_) {
    observer->RoutesComplete(router_.longest_path());
  }
  for (;;) {
    bool short_of_memory = false;
    try {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) {
        if (IsOutOfDescriptors(ec) &&
            reserve_.RefuseWith(acceptor, connection_limit_)) {
          continue;
        }
        if (!IsTemporaryAcceptError(ec))
          co_return Error("accept", Error(ec.message()));
        // Out of descriptors or memory for a moment: wait, then go on, with
        // the reserve back if other work had taken its descriptor.
        Timer pause(executor, kAcceptPause);
        co_await pause.async_wait(kAwait);
        reserve_.Keep();
        continue;
      }
      if (served_.count() >= connection_limit_) {
        RefuseOverLimit(socket, connection_limit_);
        continue;
      }
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(executor, ServeConnection(std::move(socket)),
                     asio::detached);
      // Counted once its coroutine is made, before the next accept.
      served_.CountAccepted();
    } catch (const std::bad_alloc&) {
      short_of_memory = true;
    }
    if (short_of_memory) {
      // No memory for an accept or for a connection's coroutine (imports
      // may hold it for a while): that connection is closed unserved, and
      // the worker goes on serving once memory comes back. The pause is a
      // blocking one: a timer would want memory too.
      log::Log("accept: std::bad_alloc");
      std::this_thread::sleep_for(kAcceptPause);
    }
  }
}

// Makes the reply to a request read whole: routed, or refused at once.
Task<> Server::Answer(Context& ctx) {
  if (!IsRouted(ctx.method())) {
    HandleError(ctx, Error::WithCode(501, "Not Implemented"));
    co_return;
  }
  const auto start = std::chrono::steady_clock::now();
  const Error outcome = co_await RunChain(ctx, 0);
  if (outcome) HandleError(ctx, outcome);
  const Exchange exchange{.ctx = ctx,
                          .outcome = outcome,
                          .latency = std::chrono::steady_clock::now() - start};
  for (RequestObserver* observer : observers_) observer->Observe(exchange);
}

Task<> Server::ServeConnection(Socket socket) {
  // Declared outside the try block, so the connection stays listed and counted until the socket is
  // closed.
  ServedConnection conn(served_, socket, settings_);
  conn.ExpireIn(settings_.header_timeout);
  try {
    error_code ec;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    const std::string client_ip = ec ? "" : peer.address().to_string();
    // The size is the most the buffer may grow to, not memory taken now. It outlives the loop's
    // turns because it may already hold the start of the next request.
    boost::beast::flat_buffer buffer(settings_.read_buffer_size);
    // The order of these three matters: the parser's fields lie in the arena and the arena in this
    // space, so the parser must be destroyed first.
    std::array<std::byte, kFieldArenaSize> arena_space;
    std::pmr::monotonic_buffer_resource arena(arena_space.data(),
                                              arena_space.size());
    std::optional<RequestParser> parser;
    std::string out;
    std::string reply_body;
    for (bool first = true;; first = false) {
      ResetParser(parser, arena, settings_.max_body_size);
      error_code read_ec = co_await ReadRequest(conn, buffer, *parser, first);
      if (read_ec) {
        if (IsGone(read_ec)) break;
        out = ClosingReply(UnreadableRequest(read_ec));
        conn.ExpireIn(settings_.send_timeout);
        auto [write_ec, n] =
            co_await asio::async_write(socket, asio::buffer(out), kAwait);
        conn.NoDeadline();
        if (!write_ec && !conn.timed_out) co_await Drain(socket);
        break;
      }

      // Refers into the parser, as does ctx through it; neither may outlast this turn, since
      // ResetParser replaces the parser in the next.
      const Request& request = parser->get();
      Context ctx(request, client_ip, reply_body);
      conn.NoDeadline();  // a handler may work for minutes
      co_await Answer(ctx);
      bool keep_alive = request.keep_alive();
      out.clear();
      // The last flag is true only for a kept-alive client below HTTP/1.1, whose version() is 10
      // for 1.0: there staying open is not the default.
      AppendReply(out, ctx, ctx.method() == "HEAD", !keep_alive,
                  keep_alive && request.version() < 11);
      conn.ExpireIn(settings_.send_timeout);
      auto [write_ec, n] =
          co_await asio::async_write(socket, asio::buffer(out), kAwait);
      // The flag is checked besides the error because the watch may expire the deadline just as
      // the write completes, when cancelling no longer makes it fail.
      if (write_ec || conn.timed_out || !keep_alive) break;
    }
  } catch (const std::exception& e) {
    log::Log(std::string("connection failed: ") + e.what());
  }
  error_code ignored;
  socket.shutdown(Socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace platform::http
