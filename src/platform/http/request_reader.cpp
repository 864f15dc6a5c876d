#include "platform/http/request_reader.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/text/text.hpp"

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

// Refusals of our own, beside the parser's.
enum class Refusal {
  kMissingHost = 1,
  kMultipleHost,
  kBadHost,
  kLengthBesideCoding,
  kUnknownCoding,
};

class RefusalCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http request"; }
  std::string message(int ev) const override {
    switch (static_cast<Refusal>(ev)) {
      case Refusal::kMissingHost:
        return "missing Host";
      case Refusal::kMultipleHost:
        return "multiple Host";
      case Refusal::kBadHost:
        return "bad Host";
      case Refusal::kLengthBesideCoding:
        return "Content-Length beside Transfer-Encoding";
      case Refusal::kUnknownCoding:
        return "unknown Transfer-Encoding";
    }
    return "bad request";
  }
};

const RefusalCategory kRefusals;

error_code Refused(Refusal why) {
  return error_code(static_cast<int>(why), kRefusals);
}

// Whether `bytes`, which follow `before` in a request header, hold a line
// that begins with a space or a tab: an obsolete folded field line. The
// parser would unfold it, where a proxy may read it as a field of its own
// or reject it, so the two could frame the request differently.
bool FoldsALine(char before, std::string_view bytes) {
  for (char c : bytes) {
    if (before == '\n' && (c == ' ' || c == '\t')) return true;
    before = c;
  }
  return false;
}

// A tchar of RFC 9110 section 5.6.2.
bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
      (c >= 'A' && c <= 'Z')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// The codings that may come before chunked. Their bodies are dropped
// unread, so knowing them only means the framing is understood.
bool IsKnownCoding(std::string_view coding) {
  for (std::string_view known :
       {"gzip", "x-gzip", "deflate", "compress", "x-compress"}) {
    if (boost::beast::iequals(coding, known)) return true;
  }
  return false;
}

// The transfer codings of a request, all its Transfer-Encoding fields read
// as one list, must be tokens apart from the white space around their
// commas, and end in chunked, applied once: only then is the end of its
// body known, and known the same way by every reader. A body in any other
// framing would be taken for the next request on the connection. Empty
// elements of the list are no codings and are passed over, as RFC 9110
// section 5.6.1 asks of a recipient (the parser frames the body the same
// way). A Content-Length beside them is refused before anything else (RFC
// 9112 section 6.1 lets a server choose so): a proxy in front could frame
// the body by it. A coding we do not know before chunked is refused as not
// implemented.
error_code CheckTransferCodings(const Request& req) {
  auto [first, last] = req.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return error_code();
  if (req.count(bhttp::field::content_length) > 0) {
    return Refused(Refusal::kLengthBesideCoding);
  }
  int chunked = 0;
  bool last_is_chunked = false;
  bool unknown = false;
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->value();
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view coding = text::Trim(rest.substr(0, comma), " \t");
      if (coding.empty()) {
        // An empty element: nothing but white space up to the comma.
      } else if (!IsToken(coding)) {
        return bhttp::error::bad_transfer_encoding;
      } else {
        last_is_chunked = boost::beast::iequals(coding, "chunked");
        if (last_is_chunked) {
          ++chunked;
        } else if (!IsKnownCoding(coding)) {
          unknown = true;
        }
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!last_is_chunked || chunked != 1) {
    return bhttp::error::bad_transfer_encoding;
  }
  return unknown ? Refused(Refusal::kUnknownCoding) : error_code();
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A reg-name of RFC 3986: unreserved characters, percent escapes and
// sub-delims. An IPv4 address is one as well, and so is what only looks
// like one ("1.2.3.4.5", "1.2.3.4.").
bool IsRegName(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%') {
      if (i + 2 >= name.size() || !IsHexDigit(name[i + 1]) ||
          !IsHexDigit(name[i + 2])) {
        return false;
      }
      i += 2;
      continue;
    }
    const bool unreserved =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) ||
        std::string_view("-._~").find(c) != std::string_view::npos;
    if (!unreserved &&
        std::string_view("!$&'()*+,;=").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Whether `value` is what RFC 9110 section 7.2 allows in Host: a uri-host
// of RFC 3986 (an IP literal in brackets, an IPv4 address or a reg-name of
// unreserved characters, percent escapes and sub-delims) with an optional
// ":" and port digits. No user before "@", no blank, no byte of 0x80 or
// above. The empty name is one too: RFC 9112 section 3.2 has a client send
// it when the target has no authority, and the host plays no part in how
// a request is served here.
bool IsHostValue(std::string_view value) {
  if (value.starts_with('[')) {
    // IPv6 and IPvFuture literals, as Boost.URL knows them.
    auto authority = boost::urls::parse_authority(
        boost::core::string_view(value.data(), value.size()));
    return authority && !authority->has_userinfo();
  }
  // Any other host is read here: Boost.URL refuses a reg-name that begins
  // like an IPv4 address.
  const size_t colon = value.find(':');
  if (!IsRegName(value.substr(0, colon))) return false;
  if (colon == std::string_view::npos) return true;
  const std::string_view port = value.substr(colon + 1);
  return std::all_of(port.begin(), port.end(), IsDigit);
}

// RFC 9112 section 3.2: an HTTP/1.1 request names its host once, no
// request names two, and a Host that is no host name is refused.
error_code CheckHost(const Request& req) {
  size_t hosts = req.count(bhttp::field::host);
  if (hosts > 1) return Refused(Refusal::kMultipleHost);
  if (hosts == 0 && req.version() >= 11) return Refused(Refusal::kMissingHost);
  if (hosts == 1 && !IsHostValue(req[bhttp::field::host])) {
    return Refused(Refusal::kBadHost);
  }
  return error_code();
}

// The parser refuses a Content-Length and a Transfer-Encoding that meet in
// some orders itself, before the header is whole, with the text of the
// field it was reading: the refusal says which rule it was, as our own
// check does in the orders the parser lets through. The field it refused
// is not among the fields read, the other one is.
error_code NamedRefusal(const error_code& ec, const Request& req) {
  const bool length_after_coding =
      ec == bhttp::error::bad_content_length &&
      req.count(bhttp::field::transfer_encoding) > 0;
  const bool coding_after_length = ec == bhttp::error::bad_transfer_encoding &&
                                   req.count(bhttp::field::content_length) > 0;
  if (length_after_coding || coding_after_length) {
    return Refused(Refusal::kLengthBesideCoding);
  }
  return ec;
}

// Counts the bytes of a chunked body, as the body itself would, and notes
// when a chunk's data has all arrived: the two bytes after it must be
// CRLF. The parser only checks them once the next chunk line is whole, so
// a request that breaks the rule could keep the connection waiting.
struct ChunkDataEnd {
  Request& request;
  bool reached = false;

  size_t operator()(std::uint64_t remain, std::string_view data,
                    error_code& ec) {
    request.body() += data.size();
    reached = data.size() == remain;
    ec = {};
    return data.size();
  }
};

// Whether the buffer starts as a CRLF would, as far as it goes.
bool MayStartWithCrlf(const boost::beast::flat_buffer& buffer) {
  auto data = static_cast<const char*>(buffer.data().data());
  return data[0] == '\r' && (buffer.size() < 2 || data[1] == '\n');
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
// (end_of_stream); after one it gives timed_out. The parser is not eager,
// so each put stops at the end of the header and what it took is header
// only.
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
  char last_fed = '\0';
  for (;;) {
    if (!fed) consumed += SkipEmptyLines(buffer);
    if (buffer.size() > 0 && (fed || !IsLoneCr(buffer))) {
      fed = true;
      error_code ec;
      size_t n = parser.put(buffer.data(), ec);
      std::string_view taken(static_cast<const char*>(buffer.data().data()), n);
      if (FoldsALine(last_fed, taken)) co_return bhttp::error::bad_obs_fold;
      if (n > 0) last_fed = taken.back();
      buffer.consume(n);
      consumed += n;
      if (parser.is_header_done()) co_return error_code();
      if (ec && ec != bhttp::error::need_more) co_return ec;
      // The header is not whole, so all that is buffered belongs to it: a
      // folded line there is refused now, not once the rest has come.
      std::string_view rest(static_cast<const char*>(buffer.data().data()),
                            buffer.size());
      if (FoldsALine(last_fed, rest)) co_return bhttp::error::bad_obs_fold;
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
// takes one piece of a chunked body at a time (a chunk line, or data), so
// it is fed until it wants more than the buffer holds, and the bytes after
// a chunk's data are looked at before the next piece.
Task<error_code> ReadBody(ServedConnection& conn,
                          boost::beast::flat_buffer& buffer,
                          RequestParser& parser) {
  // The parser keeps a reference to it, but is not fed again once this
  // returns: the next request gets a new parser.
  ChunkDataEnd chunk_end{parser.get()};
  if (parser.chunked()) parser.on_chunk_body(chunk_end);
  for (;;) {
    while (buffer.size() > 0) {
      if (chunk_end.reached && !MayStartWithCrlf(buffer)) {
        co_return bhttp::error::bad_chunk;
      }
      // A piece that takes bytes after the data is the next chunk line,
      // which starts with the CRLF just looked at.
      bool data_ended = std::exchange(chunk_end.reached, false);
      error_code ec;
      size_t n = parser.put(buffer.data(), ec);
      if (n == 0) chunk_end.reached = data_ended;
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
}

Task<error_code> ReadRequest(ServedConnection& conn,
                             boost::beast::flat_buffer& buffer,
                             RequestParser& parser, bool first_request) {
  const ServerSettings& settings = conn.settings;
  error_code ec = co_await ReadHeader(conn, buffer, parser,
                                      settings.read_buffer_size, first_request);
  if (ec) co_return NamedRefusal(ec, parser.get());
  ec = CheckHost(parser.get());
  if (!ec) ec = CheckTransferCodings(parser.get());
  if (ec) co_return ec;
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
  if (ec == Refused(Refusal::kUnknownCoding)) {
    return Error::WithCode(501, "Not Implemented");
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
