#pragma once

#include <string_view>

namespace platform::http {

// The standard reason phrase of an HTTP status code ("Not Found" for 404),
// or the empty text for a code that has none.
std::string_view StatusText(int code);

}  // namespace platform::http
