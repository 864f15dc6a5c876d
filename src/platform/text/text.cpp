/*
 * Implements byte-level text helpers that keep no state between calls: case-blind comparison,
 * trimming, counting, escaping, quoting and number formatting. Trimming returns views into the
 * caller's bytes, while the other text results are new strings or are appended to one the caller
 * passes. HasControls and AppendEscapedControls test bytes with the same two predicates, so they
 * agree on what a control is.
 */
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

namespace {

bool IsC0Control(unsigned char c) { return c < 0x20 && c != '\t'; }

// Whether a C1 control (C2 80 to C2 9F) starts at `i`.
bool IsC1Control(std::string_view s, size_t i) {
  // A C2 at the very end is no control, and the size test stops the read past it. "µ" (C2 B5) lies
  // above the range and stays.
  return static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() &&
         static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

void AppendHexByte(std::string& out, unsigned char c) {
  constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[c >> 4];
  out += kDigits[c & 0xF];
}

}  // namespace

void AppendEscapedControls(std::string& out, std::string_view s) {
  // Unchanged bytes are copied in runs. For "ab", a line feed and "cd", the run "ab" is copied at
  // index 2, then the escape, `clean` becomes 3, and "cd" follows after the loop.
  size_t clean = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const bool c1 = IsC1Control(s, i);
    if (!IsC0Control(c) && !c1) continue;
    out.append(s.substr(clean, i - clean));
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c1) {
      AppendHexByte(out, c);
      // Advancing `i` consumes the second byte of the pair, so `clean` below starts after both.
      AppendHexByte(out, static_cast<unsigned char>(s[++i]));
    } else {
      AppendHexByte(out, c);
    }
    clean = i + 1;
  }
  out.append(s.substr(clean));
}

bool HasControls(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (IsC0Control(static_cast<unsigned char>(s[i])) || IsC1Control(s, i)) {
      return true;
    }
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
