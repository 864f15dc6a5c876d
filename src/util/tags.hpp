#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace util {

// The keywords of `text`: the pieces between runs of separators, in order
// and unchanged, never empty. Separators are the characters with the
// Unicode White_Space property and the full-width comma U+FF0C; the text
// is read as UTF-8, and bytes that do not decode stay inside their keyword
// as they are.
std::vector<std::string> SplitTags(std::string_view text);

// The keywords of `text` joined by ",", as the catalogue stores them.
std::string SplitTags2(std::string_view text);

}  // namespace util
