#include "platform/text/text.hpp"

#include <cctype>
#include <charconv>
#include <system_error>

namespace platform::text {
namespace {

char LowerChar(char c) {
  // std::tolower is undefined for negative values other than EOF, and char may be signed: byte
  // 0xC3 would arrive as -61 without the cast.
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

}  // namespace

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerChar(c);
  return out;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Equal sizes also keep the index into `b` within range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  }
  return true;
}

bool StartsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         EqualsIgnoringCase(s.substr(0, prefix.size()), prefix);
}

std::string_view TrimLeft(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != chars.npos) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != chars.npos) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s, std::string_view chars) {
  return TrimRight(TrimLeft(s, chars), chars);
}

void AppendNumber(std::string& out, uint64_t n) {
  // The largest uint64 has 20 digits, so the conversion cannot run out of room and `ec` needs no
  // check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

size_t Utf8Characters(std::string_view s) {
  size_t n = 0;
  // Adds one for each byte that starts a character: "µs" is the bytes C2 B5 73 and counts as 2.
  for (char c : s) n += !IsUtf8Continuation(c);
  return n;
}

size_t DisplayColumns(std::string_view s) { return Utf8Characters(s); }

size_t DecodeUtf8(std::string_view s, char32_t& c) {
  const auto b0 = static_cast<unsigned char>(s[0]);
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
  if (s.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if (!IsUtf8Continuation(s[i])) return 0;
    c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return length;
}

namespace {

// The character, or the byte that is none, at the start of `s`: how many
// bytes it takes and whether the console gets them escaped.
struct Piece {
  size_t size;
  bool escaped;
};

Piece PieceAt(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return {1, (b < 0x20 && b != '\t') || b == 0x7F};
  char32_t c = 0;
  const size_t size = DecodeUtf8(s, c);
  // A byte that starts no character is escaped alone: the next one may.
  if (size == 0) return {1, true};
  return {size, c <= 0x9F};  // a C1 control
}

void AppendHexByte(std::string& out, unsigned char c) {
  constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[c >> 4];
  out += kDigits[c & 0xF];
}

}  // namespace

void AppendEscapedControls(std::string& out, std::string_view s) {
  size_t clean = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const Piece piece = PieceAt(s.substr(i));
    if (piece.escaped) {
      out.append(s.substr(clean, i - clean));
      if (s[i] == '\n') {
        out += "\\n";
      } else if (s[i] == '\r') {
        out += "\\r";
      } else {
        for (size_t k = 0; k < piece.size; ++k) {
          AppendHexByte(out, static_cast<unsigned char>(s[i + k]));
        }
      }
      clean = i + piece.size;
    }
    i += piece.size;
  }
  out.append(s.substr(clean));
}

bool NeedsEscaping(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const Piece piece = PieceAt(s.substr(i));
    if (piece.escaped) return true;
    i += piece.size;
  }
  return false;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  // Escaping never shortens text, so this is a lower bound.
  out.reserve(s.size());
  AppendEscapedControls(out, s);
  return out;
}

std::string QuoteDoubled(std::string_view s, char quote) {
  std::string quoted;
  quoted.reserve(s.size() + 2);
  quoted += quote;
  for (char c : s) {
    quoted += c;
    // The text it's comes out as 'it''s' with a single quote as `quote`.
    if (c == quote) quoted += quote;
  }
  quoted += quote;
  return quoted;
}

std::optional<char> UnescapeByte(char c, std::string_view accepted) {
  // Tested before the switch, so even n yields nothing when the caller's format does not accept
  // it.
  if (accepted.find(c) == accepted.npos) return std::nullopt;
  switch (c) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return c;
  }
}

std::optional<std::string> FixedDecimal(double value) {
  // Fixed notation needs at most 309 integer digits (DBL_MAX), or "0." and
  // 323 zeros before the digits of the smallest subnormal, and a sign.
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                 std::chars_format::fixed);
  if (ec != std::errc()) return std::nullopt;
  // to_chars writes no terminating zero, so the length comes from `end`.
  return std::string(buffer, end);
}

}  // namespace platform::text
