#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform::crawl {

// Inflates a gzip body (one member or several back to back) into `out`.
// A truncated or corrupt stream is an error, and so is one that inflates
// past `limit` bytes: inflating stops there, so a small body built to
// inflate a thousandfold costs no more memory than `limit`.
Error Gunzip(std::string_view in, std::string& out, std::size_t limit);

// The character set named by the charset parameter of a Content-Type value
// ("GBK" for "text/html; charset=gbk"), or "" when it names none.
std::string CharsetOf(std::string_view content_type);

// Whether a body of this Content-Type has to be converted to UTF-8: it names
// a character set, and not UTF-8.
bool NeedsConversion(std::string_view content_type);

// Converts `in` from `charset` to UTF-8. Fails for a character set that
// iconv does not know, for bytes that are not valid in it, and for output
// past `limit` bytes, and then sets `past_limit`: converting stops there,
// so a body in a character set whose bytes each grow to a dozen (TSCII)
// costs no more memory than `limit`.
Error ConvertToUtf8(std::string_view charset, std::string_view in,
                    std::string& out, std::size_t limit, bool& past_limit);

}  // namespace platform::crawl
