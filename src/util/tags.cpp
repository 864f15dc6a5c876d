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

// The length of the well-formed UTF-8 sequence at the start of `text`, and
// its character; 0 when the bytes there do not form one (a stray
// continuation byte, a cut-off sequence, an overlong form, a surrogate or
// a value past U+10FFFF).
size_t Decode(std::string_view text, char32_t& c) {
  auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  size_t length;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, min = 0x80, c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, min = 0x800, c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, c = b0 & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (!platform::text::IsUtf8Continuation(text[i])) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::vector<std::string> SplitTags(std::string_view text) {
  std::vector<std::string> tags;
  size_t start = 0;  // of the keyword being read
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    size_t length = Decode(text.substr(i), c);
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
    const size_t length = Decode(in.substr(i), c);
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
