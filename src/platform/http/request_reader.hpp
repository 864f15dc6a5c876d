#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory_resource>
#include <optional>

#include "platform/error.hpp"
#include "platform/http/context.hpp"
#include "platform/http/served_connection.hpp"
#include "platform/http/task.hpp"

namespace platform::http {

using RequestParser =
    boost::beast::http::request_parser<DiscardedBody, FieldsAllocator>;

// Room for the header fields of a usual request in a connection's arena;
// more spills to the heap.
inline constexpr size_t kFieldArenaSize = 2048;

// Makes `parser` new for the next request of a connection, its fields in
// `arena`, which is emptied first (the old fields go before it).
void ResetParser(std::optional<RequestParser>& parser,
                 std::pmr::monotonic_buffer_resource& arena,
                 size_t max_body_size);

// Reads one whole request of `conn` into `parser`, the header first, then
// the body, whose bytes are counted and dropped; what is read beyond it
// stays in `buffer` for the next request. Returns why it could not:
// IsGone errors when the client left or went quiet before a request began,
// any other when the request cannot be served (see UnreadableRequest).
//
// The header is read taking at most settings.read_buffer_size bytes for
// it, and must be complete within the header time-out, which runs from
// the accept for the first request of a connection and from the first
// byte for a later one, before which the idle time-out runs. Each read of
// the body must bring something within the body time-out. An HTTP/1.1
// client that asks for it is told 100 Continue before its body is read.
Task<boost::system::error_code> ReadRequest(ServedConnection& conn,
                                            boost::beast::flat_buffer& buffer,
                                            RequestParser& parser,
                                            bool first_request);

// The peer went away or the stream ended: nobody is left to answer.
bool IsGone(const boost::system::error_code& ec);

// Why a request that could not be read is refused, as the error its reply
// is made from: 431 for a header over the read buffer, 413 for a body over
// the limit, 408 for one too slow, 501 for a transfer coding we do not
// know before chunked, and 400 with the parser's text or ours for anything
// else: among them a folded field line, a missing, repeated or malformed
// Host, a Content-Length beside a Transfer-Encoding, transfer codings that
// are not a plain list ending in chunked, and a chunk's data not followed
// by CRLF.
Error UnreadableRequest(const boost::system::error_code& ec);

// Reads and drops what the client still sends, for a while, so that an
// error reply is not lost to a reset when the socket closes.
Task<> Drain(Socket& socket);

}  // namespace platform::http
