#pragma once

#include <string_view>

namespace platform::text {

// The standard reason phrase of an HTTP status code ("Not Found" for 404),
// or the empty text for a code that has none. Both ends of HTTP use it:
// the server writes it into each reply's status line, and the crawl client
// names a failed reply by it, so it belongs to neither.
std::string_view StatusText(int code);

}  // namespace platform::text
