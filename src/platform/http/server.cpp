#include "platform/http/server.hpp"

#include <fmt/format.h>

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
#include <charconv>
#include <ctime>
#include <limits>
#include <memory_resource>
#include <optional>

#include "platform/http/status_text.hpp"
#include "platform/log/logger.hpp"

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
};

void AppendNumber(std::string& out, size_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

// Appended piece by piece: this runs for every reply.
void AppendHead(std::string& out, const ReplyHead& head) {
  out += "HTTP/1.1 ";
  AppendNumber(out, static_cast<size_t>(head.status));
  out += ' ';
  out += StatusText(head.status);
  out += "\r\nDate: ";
  out += DateText();
  out += "\r\n";
  if (!head.content_type.empty()) {
    out += "Content-Type: ";
    out += head.content_type;
    out += "\r\n";
  }
  out += "Content-Length: ";
  AppendNumber(out, head.body_size);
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
                 bool close) {
  std::string_view type = ctx.content_type();
  if (type.empty() && !ctx.body().empty()) type = kTextPlain;
  AppendHead(out, {.status = ctx.status(),
                   .content_type = type,
                   .body_size = ctx.body().size(),
                   .headers = &ctx.headers(),
                   .close = close});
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
  return ClosingReply(400, ec.message());
}

using RequestParser =
    bhttp::request_parser<bhttp::string_body, FieldsAllocator>;

// Room for the header fields of a usual request; more spills to the heap.
constexpr size_t kFieldArenaSize = 2048;

// Reads a request header into `parser`, taking at most `limit` bytes for it
// in all: Beast's own header limit only counts what is still buffered, and
// the parser keeps what it has consumed, so an endless header would grow
// without bound.
Task<error_code> ReadHeader(Socket& socket, boost::beast::flat_buffer& buffer,
                            RequestParser& parser, size_t limit) {
  size_t consumed = 0;
  for (;;) {
    if (buffer.size() > 0) {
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
        co_await socket.async_read_some(buffer.prepare(room), kAwait);
    if (ec == asio::error::eof) {
      co_return consumed + buffer.size() == 0 ? bhttp::error::end_of_stream
                                              : bhttp::error::partial_message;
    }
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

// Reads the rest of a request whose header is in `parser`, taking what is
// buffered first: a small body usually came with the header.
Task<error_code> ReadBody(Socket& socket, boost::beast::flat_buffer& buffer,
                          RequestParser& parser) {
  for (;;) {
    if (buffer.size() > 0) {
      error_code ec;
      size_t n = parser.put(buffer.data(), ec);
      buffer.consume(n);
      if (parser.is_done()) co_return error_code();
      if (ec && ec != bhttp::error::need_more) co_return ec;
    }
    size_t room = buffer.max_size() - buffer.size();
    // Only a chunk line longer than the whole buffer gets here.
    if (room == 0) co_return bhttp::error::buffer_overflow;
    auto [ec, n] =
        co_await socket.async_read_some(buffer.prepare(room), kAwait);
    if (ec == asio::error::eof) co_return bhttp::error::partial_message;
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

bool WantsContinue(const Request& req) {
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

bool IsTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE ||
         ec == asio::error::try_again;
}

// Keeps the count of open connections while a connection is served.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(size_t& count) : count_(count) { ++count_; }
  ~ConnectionSlot() { --count_; }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  size_t& count_;
};

}  // namespace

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
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (ec) {
      if (!IsTemporaryAcceptError(ec))
        co_return Error("accept", Error(ec.message()));
      // Out of descriptors or memory for a moment: wait, then go on.
      Timer pause(executor, std::chrono::milliseconds(10));
      co_await pause.async_wait(kAwait);
      continue;
    }
    if (connections_ >= settings_.max_connections) {
      std::string reply = ClosingReply(
          503,
          fmt::format("The connection cannot be served because the limit of "
                      "{} concurrent connections is exceeded",
                      settings_.max_connections));
      error_code ignored;
      asio::write(socket, asio::buffer(reply), ignored);
      socket.close(ignored);
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(executor, ServeConnection(std::move(socket)),
                   asio::detached);
  }
}

Task<> Server::ServeConnection(Socket socket) {
  ConnectionSlot slot(connections_);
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
    for (;;) {
      parser.reset();  // its fields go before their arena is reset
      arena.release();
      parser.emplace(std::piecewise_construct, std::make_tuple(),
                     std::make_tuple(FieldsAllocator(&arena)));
      parser->header_limit(std::numeric_limits<std::uint32_t>::max());
      parser->body_limit(settings_.max_body_size);
      error_code read_ec = co_await ReadHeader(socket, buffer, *parser,
                                               settings_.read_buffer_size);
      if (!read_ec && !parser->is_done()) {
        if (WantsContinue(parser->get())) {
          static constexpr std::string_view kContinue =
              "HTTP/1.1 100 Continue\r\n\r\n";
          co_await asio::async_write(socket, asio::buffer(kContinue), kAwait);
        }
        read_ec = co_await ReadBody(socket, buffer, *parser);
      }
      if (read_ec) {
        if (IsGone(read_ec)) break;
        out = UnreadableReply(read_ec);
        auto [write_ec, n] =
            co_await asio::async_write(socket, asio::buffer(out), kAwait);
        if (!write_ec) co_await Drain(socket);
        break;
      }

      const Request& request = parser->get();
      Context ctx(request, client_ip, reply_body);
      if (!IsStandardMethod(ctx.method())) {
        HandleError(ctx, Error::WithCode(501, "Not Implemented"));
      } else if (Error err = co_await RunChain(ctx, 0)) {
        HandleError(ctx, err);
      }
      bool keep_alive = request.keep_alive();
      out.clear();
      AppendReply(out, ctx, ctx.method() == "HEAD", !keep_alive);
      auto [write_ec, n] =
          co_await asio::async_write(socket, asio::buffer(out), kAwait);
      if (write_ec || !keep_alive) break;
    }
  } catch (const std::exception& e) {
    log::Log(std::string("connection failed: ") + e.what());
  }
  error_code ignored;
  socket.shutdown(Socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace platform::http
