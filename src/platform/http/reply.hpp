#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http/context.hpp"

namespace platform::http {

// Appends the reply that `ctx` holds: status line, Date, Content-Type (the
// default one when a body has none set), Content-Length, the handler's
// headers, "Connection: close" when `close`, "Connection: keep-alive" when
// `keep_alive` (an HTTP/1.0 client keeps the connection only when told so),
// and the body unless the request was a HEAD.
void AppendReply(std::string& out, const Context& ctx, bool head_request,
                 bool close, bool keep_alive);

// What an error makes of a reply, whoever returned it: a handler, routing,
// or the server refusing a request it cannot serve. The only place where an
// Error becomes a status, a content type and a body: its code as status
// (500 when no error of its chain carries one), plain text, and its whole
// text ("message: cause: ...") as body.
struct ErrorReply {
  explicit ErrorReply(const Error& err);
  int status;
  std::string_view content_type = kTextPlain;
  std::string body;
};

// The default error handler: makes `err`'s reply the reply of `ctx`,
// keeping the headers a handler or routing set (Allow of a 405).
void HandleError(Context& ctx, const Error& err);

// The reply to a request or connection that the server refuses: `err`'s
// reply, always followed by closing.
std::string ClosingReply(const Error& err);

}  // namespace platform::http
