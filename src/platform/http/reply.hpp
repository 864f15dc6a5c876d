#pragma once

#include <string>
#include <string_view>

#include "platform/http/context.hpp"

namespace platform::http {

// Appends the reply that `ctx` holds: status line, Date, Content-Type (the
// default one when a body has none set), Content-Length, the handler's
// headers, "Connection: close" when `close`, "Connection: keep-alive" when
// `keep_alive` (an HTTP/1.0 client keeps the connection only when told so),
// and the body unless the request was a HEAD.
void AppendReply(std::string& out, const Context& ctx, bool head_request,
                 bool close, bool keep_alive);

// A plain-text reply of the server's own, always followed by closing.
std::string ClosingReply(int status, std::string_view body);

}  // namespace platform::http
