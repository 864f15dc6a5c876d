#include "platform/http/server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <ctime>
#include <limits>
#include <memory_resource>
#include <optional>

#include "platform/log/logger.hpp"
#include "platform/text/status_text.hpp"
#include "platform/text/text.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kAwait = asio::as_tuple(kUseTask);
// How long a connection that is closed after an error reply is still read
// from, so the client gets the reply instead of a reset.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr size_t kDrainLimit = 8 * 1024 * 1024;

// The Date header's text, formatted once a second per thread.
std::string_view DateText() {
  thread_local std::time_t last = 0;
  thread_local char text[40];
  thread_local size_t size = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    size = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return {text, size};
}

struct ReplyHead {
  int status = 200;
  std::string_view content_type;
  size_t body_size = 0;
  const std::vector<std::pair<std::string, std::string>>* headers = nullptr;
  bool close = false;
  // An HTTP/1.0 client keeps the connection only when told so.
  bool keep_alive = false;
};

// Appended piece by piece: this runs for every reply.
void AppendHead(std::string& out, const ReplyHead& head) {
  out += "HTTP/1.1 ";
  text::AppendNumber(out, static_cast<size_t>(head.status));
  out += ' ';
  out += text::StatusText(head.status);
  out += "\r\nDate: ";
  out += DateText();
  out += "\r\n";
  if (!head.content_type.empty()) {
    out += "Content-Type: ";
    out += head.content_type;
    out += "\r\n";
  }
  out += "Content-Length: ";
  text::AppendNumber(out, head.body_size);
  out += "\r\n";
  if (head.headers != nullptr) {
    for (const auto& [name, value] : *head.headers) {
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
  }
  if (head.close) out += "Connection: close\r\n";
  if (head.keep_alive) out += "Connection: keep-alive\r\n";
  out += "\r\n";
}

// A plain-text reply of the server's own, always followed by closing.
std::string ClosingReply(int status, std::string_view body) {
  std::string out;
  AppendHead(out, {.status = status,
                   .content_type = kTextPlain,
                   .body_size = body.size(),
                   .close = true});
  out += body;
  return out;
}

void AppendReply(std::string& out, const Context& ctx, bool head_request,
                 bool close, bool keep_alive) {
  std::string_view type = ctx.content_type();
  if (type.empty() && !ctx.body().empty()) type = kTextPlain;
  AppendHead(out, {.status = ctx.status(),
                   .content_type = type,
                   .body_size = ctx.body().size(),
                   .headers = &ctx.headers(),
                   .close = close,
                   .keep_alive = keep_alive});
  if (!head_request) out += ctx.body();
}

// The peer went away or the stream ended: nobody is left to answer.
bool IsGone(const error_code& ec) {
  return ec == bhttp::error::end_of_stream ||
         ec == bhttp::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe ||
         ec == asio::error::operation_aborted ||
         ec == asio::error::not_connected;
}

// The reply to a request that could not be read.
std::string UnreadableReply(const error_code& ec) {
  if (ec == bhttp::error::header_limit) {
    return ClosingReply(431, "Request Header Fields Too Large");
  }
  if (ec == bhttp::error::body_limit) {
    return ClosingReply(413, "Request Entity Too Large");
  }
  if (ec == asio::error::timed_out) return ClosingReply(408, "Request Timeout");
  return ClosingReply(400, ec.message());
}

using RequestParser = bhttp::request_parser<DiscardedBody, FieldsAllocator>;

// Room for the header fields of a usual request; more spills to the heap.
constexpr size_t kFieldArenaSize = 2048;

// Drops the empty lines ahead of a request line: a client may end a body
// with a stray CRLF. A CR alone at the end stays, its LF may be on the way.
size_t SkipEmptyLines(boost::beast::flat_buffer& buffer) {
  size_t skipped = 0;
  for (;;) {
    auto data = static_cast<const char*>(buffer.data().data());
    size_t size = buffer.size();
    size_t n = 0;
    if (size >= 1 && data[0] == '\n') n = 1;
    if (size >= 2 && data[0] == '\r' && data[1] == '\n') n = 2;
    if (n == 0) return skipped;
    buffer.consume(n);
    skipped += n;
  }
}

bool IsLoneCr(const boost::beast::flat_buffer& buffer) {
  return buffer.size() == 1 &&
         *static_cast<const char*>(buffer.data().data()) == '\r';
}

// The transfer codings of a request, if it has any, end in chunked, applied
// once: only then is the end of its body known. A body in any other coding
// would be taken for the next request on the connection.
bool HasSafeTransferCoding(const Request& req) {
  auto [first, last] = req.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return true;
  int chunked = 0;
  bool last_is_chunked = false;
  for (auto it = first; it != last; ++it) {
    for (auto coding : bhttp::token_list(it->value())) {
      last_is_chunked = boost::beast::iequals(coding, "chunked");
      if (last_is_chunked) ++chunked;
    }
  }
  return last_is_chunked && chunked == 1;
}

}  // namespace

// One connection being served, on the server's list while it lasts, so
// that the deadline watch can cut off a client that takes too long.
struct ServedConnection {
  using Clock = std::chrono::steady_clock;

  ServedConnection(Server& server, Socket& socket)
      : server(server), socket(socket), next(server.served_) {
    if (next != nullptr) next->prev = this;
    server.served_ = this;
  }
  // Counted at its accept, uncounted here.
  ~ServedConnection() {
    if (prev != nullptr) prev->next = next;
    if (next != nullptr) next->prev = prev;
    if (server.served_ == this) server.served_ = next;
    --server.connections_;
  }
  ServedConnection(const ServedConnection&) = delete;
  ServedConnection& operator=(const ServedConnection&) = delete;

  void ExpireIn(std::chrono::milliseconds time) {
    deadline = Clock::now() + time;
  }
  void NoDeadline() { deadline = Clock::time_point::max(); }

  Server& server;
  Socket& socket;
  ServedConnection* prev = nullptr;
  ServedConnection* next = nullptr;
  Clock::time_point deadline = Clock::time_point::max();
  // Set by the watch, which cancels what the connection awaits.
  bool timed_out = false;
};

namespace {

// What a connection's read buffer starts with. A usual request header
// fits, and an idle keep-alive connection holds no more; a larger header
// or a body grows the buffer up to its limit.
constexpr size_t kFirstRead = 1024;

// Room for the next read, at most `most` bytes: what the buffer has spare,
// or, when it is full, as much again as it holds.
asio::mutable_buffer ReadRoom(boost::beast::flat_buffer& buffer, size_t most) {
  size_t spare = buffer.capacity() - buffer.size();
  size_t want = spare > 0 ? spare : std::max(buffer.size(), kFirstRead);
  return buffer.prepare(std::min(want, most));
}

// Reads a request header into `parser`, taking at most `limit` bytes for it
// in all: Beast's own header limit only counts what is still buffered, and
// the parser keeps what it has consumed, so an endless header would grow
// without bound.
//
// The header must be complete within the header time-out, which runs from
// the accept for the first request of a connection and from the first
// byte for a later one, before which the idle time-out runs. A time-out
// before any byte ends the connection quietly (end_of_stream); after one it
// gives timed_out.
Task<error_code> ReadHeader(ServedConnection& conn,
                            boost::beast::flat_buffer& buffer,
                            RequestParser& parser, size_t limit,
                            bool first_request) {
  const ServerSettings& settings = conn.server.settings();
  bool started = buffer.size() > 0;
  if (!first_request) {
    conn.ExpireIn(started ? settings.header_timeout : settings.idle_timeout);
  }
  size_t consumed = 0;
  bool fed = false;
  for (;;) {
    if (!fed) consumed += SkipEmptyLines(buffer);
    if (buffer.size() > 0 && (fed || !IsLoneCr(buffer))) {
      fed = true;
      error_code ec;
      size_t n = parser.put(buffer.data(), ec);
      buffer.consume(n);
      consumed += n;
      if (parser.is_header_done()) co_return error_code();
      if (ec && ec != bhttp::error::need_more) co_return ec;
    }
    size_t room = limit - consumed - buffer.size();
    if (room == 0) co_return bhttp::error::header_limit;
    auto [ec, n] =
        co_await conn.socket.async_read_some(ReadRoom(buffer, room), kAwait);
    if (conn.timed_out) {
      co_return started ? error_code(asio::error::timed_out)
                        : error_code(bhttp::error::end_of_stream);
    }
    if (ec == asio::error::eof) {
      co_return consumed + buffer.size() == 0 ? bhttp::error::end_of_stream
                                              : bhttp::error::partial_message;
    }
    if (ec) co_return ec;
    buffer.commit(n);
    if (!started && n > 0) {
      started = true;
      if (!first_request) conn.ExpireIn(settings.header_timeout);
    }
  }
}

// Reads the rest of a request whose header is in `parser`, taking what is
// buffered first: a small body usually came with the header. The parser
// takes one piece of a chunked body at a time, so it is fed until it wants
// more than the buffer holds. Each read must bring something within the
// body time-out.
Task<error_code> ReadBody(ServedConnection& conn,
                          boost::beast::flat_buffer& buffer,
                          RequestParser& parser) {
  for (;;) {
    while (buffer.size() > 0) {
      error_code ec;
      size_t n = parser.put(buffer.data(), ec);
      buffer.consume(n);
      if (parser.is_done()) co_return error_code();
      if (ec == bhttp::error::need_more || (!ec && n == 0)) break;
      if (ec) co_return ec;
    }
    size_t room = buffer.max_size() - buffer.size();
    // Only a chunk line longer than the whole buffer gets here.
    if (room == 0) co_return bhttp::error::buffer_overflow;
    conn.ExpireIn(conn.server.settings().body_timeout);
    auto [ec, n] =
        co_await conn.socket.async_read_some(ReadRoom(buffer, room), kAwait);
    if (conn.timed_out) co_return asio::error::timed_out;
    if (ec == asio::error::eof) co_return bhttp::error::partial_message;
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

// Only an HTTP/1.1 client knows what 100 Continue means.
bool WantsContinue(const Request& req) {
  if (req.version() < 11) return false;
  auto it = req.find(bhttp::field::expect);
  return it != req.end() && boost::beast::iequals(it->value(), "100-continue");
}

// Reads and drops what the client still sends, for a while, so that an
// error reply is not lost to a reset when the socket closes.
Task<> Drain(Socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
  Timer timer(socket.get_executor(), kDrainTime);
  auto read_all = [&socket]() -> Task<> {
    char scratch[4096];
    size_t total = 0;
    while (total < kDrainLimit) {
      auto [ec, n] =
          co_await socket.async_read_some(asio::buffer(scratch), kAwait);
      if (ec) co_return;
      total += n;
    }
  };
  co_await (read_all() || timer.async_wait(kUseTask));
}

bool IsOutOfDescriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

bool IsTemporaryAcceptError(const error_code& ec) {
  return IsOutOfDescriptors(ec) || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted ||
         ec == asio::error::try_again || ec == asio::error::would_block;
}

// Descriptors a worker keeps for other things than connections: the
// console, the listener, the database pool, and the sockets and files of
// the imports that run.
constexpr rlim_t kReservedDescriptors = 128;

// How many connections the open-files limit leaves room for.
size_t DescriptorBudget() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<size_t>::max();
  }
  rlim_t open = limit.rlim_cur;
  return static_cast<size_t>(open > 2 * kReservedDescriptors
                                 ? open - kReservedDescriptors
                                 : std::max<rlim_t>(open / 2, 1));
}

// How often the deadlines are looked at: a tenth of the shortest time-out,
// so that one is late by no more than that.
std::chrono::milliseconds WatchPeriod(const ServerSettings& s) {
  auto shortest = std::min(
      {s.header_timeout, s.body_timeout, s.idle_timeout, s.send_timeout});
  return std::clamp<std::chrono::milliseconds>(
      shortest / 10, std::chrono::milliseconds(5), std::chrono::seconds(1));
}

void Refuse(Socket& socket, size_t limit) {
  std::string reply = ClosingReply(
      503, fmt::format("The connection cannot be served because the limit of "
                       "{} concurrent connections is exceeded",
                       limit));
  error_code ignored;
  asio::write(socket, asio::buffer(reply), ignored);
  socket.close(ignored);
}

}  // namespace

Server::~Server() {
  if (reserve_fd_ >= 0) ::close(reserve_fd_);
}

Task<Error> Next::operator()() { return server_.RunChain(ctx_, stage_); }

const Router& Next::router() const { return server_.router(); }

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
  if (reserve_fd_ < 0) reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The accept made with the reserve descriptor must not wait.
  error_code ignored;
  acceptor.non_blocking(true, ignored);
  asio::co_spawn(executor, WatchDeadlines(), asio::detached);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (ec) {
      if (IsOutOfDescriptors(ec) && RefuseWithReserve(acceptor)) continue;
      if (!IsTemporaryAcceptError(ec))
        co_return Error("accept", Error(ec.message()));
      // Out of descriptors or memory for a moment: wait, then go on, with
      // the reserve back if other work had taken its descriptor.
      Timer pause(executor, std::chrono::milliseconds(10));
      co_await pause.async_wait(kAwait);
      if (reserve_fd_ < 0) {
        reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      }
      continue;
    }
    if (connections_ >= connection_limit_) {
      Refuse(socket, connection_limit_);
      continue;
    }
    // Counted now, not when its coroutine first runs, so that a burst of
    // accepts cannot overshoot the limit.
    ++connections_;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(executor, ServeConnection(std::move(socket)),
                   asio::detached);
  }
}

// Out of descriptors with a connection waiting: frees the reserve to
// accept it and tell it 503, then takes the reserve back. Without it the
// waiting connection would make every accept fail at once, and the worker
// would spin while new clients wait unanswered.
bool Server::RefuseWithReserve(Acceptor& acceptor) {
  if (reserve_fd_ < 0) return false;
  ::close(reserve_fd_);
  error_code ec;
  Socket socket(acceptor.get_executor());
  acceptor.accept(socket, ec);
  if (!ec) Refuse(socket, connection_limit_);
  reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return !ec;
}

// Cuts off every connection whose deadline has passed, by cancelling what
// it awaits. One sweep over the list serves all connections: a timer of
// their own would cost each connection memory and a re-arm per request.
Task<> Server::WatchDeadlines() {
  auto executor = co_await asio::this_coro::executor;
  Timer timer(executor);
  const auto period = WatchPeriod(settings_);
  for (;;) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(kAwait);
    if (ec) co_return;
    auto now = ServedConnection::Clock::now();
    for (ServedConnection* c = served_; c != nullptr; c = c->next) {
      if (c->deadline > now) continue;
      c->timed_out = true;
      c->NoDeadline();
      error_code ignored;
      c->socket.cancel(ignored);
    }
  }
}

Task<> Server::ServeConnection(Socket socket) {
  ServedConnection conn(*this, socket);
  conn.ExpireIn(settings_.header_timeout);
  try {
    error_code ec;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    const std::string client_ip = ec ? "" : peer.address().to_string();
    boost::beast::flat_buffer buffer(settings_.read_buffer_size);
    std::array<std::byte, kFieldArenaSize> arena_space;
    std::pmr::monotonic_buffer_resource arena(arena_space.data(),
                                              arena_space.size());
    std::optional<RequestParser> parser;
    std::string out;
    std::string reply_body;
    for (bool first = true;; first = false) {
      parser.reset();  // its fields go before their arena is reset
      arena.release();
      parser.emplace(std::piecewise_construct, std::make_tuple(),
                     std::make_tuple(FieldsAllocator(&arena)));
      parser->header_limit(std::numeric_limits<std::uint32_t>::max());
      parser->body_limit(settings_.max_body_size);
      parser->eager(true);
      error_code read_ec = co_await ReadHeader(
          conn, buffer, *parser, settings_.read_buffer_size, first);
      if (!read_ec && !HasSafeTransferCoding(parser->get())) {
        read_ec = bhttp::error::bad_transfer_encoding;
      }
      if (!read_ec && !parser->is_done()) {
        if (WantsContinue(parser->get())) {
          static constexpr std::string_view kContinue =
              "HTTP/1.1 100 Continue\r\n\r\n";
          conn.ExpireIn(settings_.send_timeout);
          co_await asio::async_write(socket, asio::buffer(kContinue), kAwait);
        }
        read_ec = co_await ReadBody(conn, buffer, *parser);
      }
      if (read_ec) {
        if (IsGone(read_ec)) break;
        out = UnreadableReply(read_ec);
        conn.ExpireIn(settings_.send_timeout);
        auto [write_ec, n] =
            co_await asio::async_write(socket, asio::buffer(out), kAwait);
        conn.NoDeadline();
        if (!write_ec && !conn.timed_out) co_await Drain(socket);
        break;
      }

      const Request& request = parser->get();
      Context ctx(request, client_ip, reply_body);
      conn.NoDeadline();  // a handler may work for minutes
      if (!IsStandardMethod(ctx.method())) {
        HandleError(ctx, Error::WithCode(501, "Not Implemented"));
      } else if (Error err = co_await RunChain(ctx, 0)) {
        HandleError(ctx, err);
      }
      bool keep_alive = request.keep_alive();
      out.clear();
      AppendReply(out, ctx, ctx.method() == "HEAD", !keep_alive,
                  keep_alive && request.version() < 11);
      conn.ExpireIn(settings_.send_timeout);
      auto [write_ec, n] =
          co_await asio::async_write(socket, asio::buffer(out), kAwait);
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
