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

// `text` with every run of separators written as one space: it has the
// same keywords, in fewer bytes. A sequence cut off at the end stays as it
// is, so text that arrives in pieces can be collapsed as it grows.
void CollapseSeparators(std::string& text);

}  // namespace util
