#include "util/tags.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/text/text.hpp"

namespace util {
namespace {

bool IsSeparator(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFF0C:  // full-width comma
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::vector<std::string> SplitTags(std::string_view text) {
  std::vector<std::string> tags;
  size_t start = 0;  // of the keyword being read
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    size_t length = platform::text::DecodeUtf8(text.substr(i), c);
    if (length == 0) {
      ++i;  // an undecodable byte belongs to the keyword
      continue;
    }
    if (IsSeparator(c)) {
      if (i > start) tags.emplace_back(text.substr(start, i - start));
      start = i + length;
    }
    i += length;
  }
  if (text.size() > start) tags.emplace_back(text.substr(start));
  return tags;
}

void CollapseSeparators(std::string& text) {
  std::string collapsed;
  collapsed.reserve(text.size());
  const std::string_view in = text;
  bool in_run = false;
  size_t i = 0;
  while (i < in.size()) {
    char32_t c = 0;
    const size_t length = platform::text::DecodeUtf8(in.substr(i), c);
    if (length != 0 && IsSeparator(c)) {
      if (!in_run) collapsed += ' ';
      in_run = true;
      i += length;
      continue;
    }
    // An undecodable byte belongs to its keyword, as in SplitTags.
    const size_t n = length == 0 ? 1 : length;
    collapsed.append(in.substr(i, n));
    in_run = false;
    i += n;
  }
  text = std::move(collapsed);
}

std::string SplitTags2(std::string_view text) {
  std::string joined;
  for (const std::string& tag : SplitTags(text)) {
    if (!joined.empty()) joined += ',';
    joined += tag;
  }
  return joined;
}

}  // namespace util
