#include "platform/http/request_reader.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>
#include <tuple>
#include <utility>

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// How long a connection that is closed after an error reply is still read
// from, so the client gets the reply instead of a reset.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr size_t kDrainLimit = 8 * 1024 * 1024;

// What a connection's read buffer starts with. A usual request header
// fits, and an idle keep-alive connection holds no more; a larger header
// or a body grows the buffer up to its limit.
constexpr size_t kFirstRead = 1024;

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

// Only an HTTP/1.1 client knows what 100 Continue means.
bool WantsContinue(const Request& req) {
  if (req.version() < 11) return false;
  auto it = req.find(bhttp::field::expect);
  return it != req.end() && boost::beast::iequals(it->value(), "100-continue");
}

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
// without bound. A time-out before any byte ends the connection quietly
// (end_of_stream); after one it gives timed_out.
Task<error_code> ReadHeader(ServedConnection& conn,
                            boost::beast::flat_buffer& buffer,
                            RequestParser& parser, size_t limit,
                            bool first_request) {
  const ServerSettings& settings = conn.settings;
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
// more than the buffer holds.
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
    conn.ExpireIn(conn.settings.body_timeout);
    auto [ec, n] =
        co_await conn.socket.async_read_some(ReadRoom(buffer, room), kAwait);
    if (conn.timed_out) co_return asio::error::timed_out;
    if (ec == asio::error::eof) co_return bhttp::error::partial_message;
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

}  // namespace

void ResetParser(std::optional<RequestParser>& parser,
                 std::pmr::monotonic_buffer_resource& arena,
                 size_t max_body_size) {
  parser.reset();  // its fields go before their arena is reset
  arena.release();
  parser.emplace(std::piecewise_construct, std::make_tuple(),
                 std::make_tuple(FieldsAllocator(&arena)));
  parser->header_limit(std::numeric_limits<std::uint32_t>::max());
  parser->body_limit(max_body_size);
  parser->eager(true);
}

Task<error_code> ReadRequest(ServedConnection& conn,
                             boost::beast::flat_buffer& buffer,
                             RequestParser& parser, bool first_request) {
  const ServerSettings& settings = conn.settings;
  error_code ec = co_await ReadHeader(conn, buffer, parser,
                                      settings.read_buffer_size, first_request);
  if (ec) co_return ec;
  if (!HasSafeTransferCoding(parser.get())) {
    co_return bhttp::error::bad_transfer_encoding;
  }
  if (parser.is_done()) co_return error_code();
  if (WantsContinue(parser.get())) {
    static constexpr std::string_view kContinue =
        "HTTP/1.1 100 Continue\r\n\r\n";
    conn.ExpireIn(settings.send_timeout);
    co_await asio::async_write(conn.socket, asio::buffer(kContinue), kAwait);
  }
  co_return co_await ReadBody(conn, buffer, parser);
}

bool IsGone(const error_code& ec) {
  return ec == bhttp::error::end_of_stream ||
         ec == bhttp::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe ||
         ec == asio::error::operation_aborted ||
         ec == asio::error::not_connected;
}

Error UnreadableRequest(const error_code& ec) {
  if (ec == bhttp::error::header_limit) {
    return Error::WithCode(431, "Request Header Fields Too Large");
  }
  if (ec == bhttp::error::body_limit) {
    return Error::WithCode(413, "Request Entity Too Large");
  }
  if (ec == asio::error::timed_out) {
    return Error::WithCode(408, "Request Timeout");
  }
  return Error::WithCode(400, ec.message());
}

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

}  // namespace platform::http
