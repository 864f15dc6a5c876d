#include "platform/json/key_reader.hpp"

#include <charconv>
#include <cstddef>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/text/text.hpp"

namespace platform::json {
namespace {

constexpr std::size_t kNpos = std::string_view::npos;

// Bytes 0 to 32 count as white space, as at the start of a body: control
// bytes around a value never carry meaning in the shop's replies.
bool IsSpace(char c) { return static_cast<unsigned char>(c) <= 32; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t SkipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// Index just past the closing quote of the string whose opening quote is at
// `open`, or kNpos when the string never ends.
std::size_t StringEnd(std::string_view s, std::size_t open) {
  std::size_t i = open + 1;
  while (i < s.size()) {
    i = s.find_first_of("\"\\", i);
    if (i == kNpos) return kNpos;
    if (s[i] == '"') return i + 1;
    i += 2;  // a backslash and the character it escapes
  }
  return kNpos;
}

// Index just past the bracket that closes the object or array opened at
// `open`, or kNpos when it never closes. Brackets are counted, not matched
// by type: the reader only needs to find where a value ends, and the
// decoder validates whatever is decoded.
std::size_t ContainerEnd(std::string_view s, std::size_t open) {
  std::size_t depth = 0;
  std::size_t i = open;
  while (i < s.size()) {
    i = s.find_first_of("\"{}[]", i);
    if (i == kNpos) return kNpos;
    switch (s[i]) {
      case '"':
        i = StringEnd(s, i);
        if (i == kNpos) return kNpos;
        continue;
      case '{':
      case '[':
        ++depth;
        break;
      default:
        if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return kNpos;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < t.size() && IsDigit(t[i])) ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

struct Scanned {
  ValueKind kind;
  std::size_t end;  // index just past the value
};

// Finds the kind and the end of the value that starts at `pos`.
Scanned ScanValue(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return {ValueKind::kMalformed, pos};
  const char c = s[pos];
  if (c == '"') {
    const std::size_t end = StringEnd(s, pos);
    if (end == kNpos) return {ValueKind::kMalformed, s.size()};
    return {ValueKind::kString, end};
  }
  if (c == '{' || c == '[') {
    const std::size_t end = ContainerEnd(s, pos);
    if (end == kNpos) return {ValueKind::kMalformed, s.size()};
    return {c == '{' ? ValueKind::kObject : ValueKind::kArray, end};
  }
  std::size_t end = pos;
  while (end < s.size() && !IsSpace(s[end]) && s[end] != ',' && s[end] != '}' &&
         s[end] != ']') {
    ++end;
  }
  const std::string_view token = s.substr(pos, end - pos);
  if (token == "null") return {ValueKind::kNull, end};
  if (token == "true") return {ValueKind::kTrue, end};
  if (token == "false") return {ValueKind::kFalse, end};
  if (IsJsonNumber(token)) return {ValueKind::kNumber, end};
  return {ValueKind::kMalformed, end};
}

bool HexDigits4(std::string_view s, std::size_t i, unsigned& value) {
  if (i + 4 > s.size()) return false;
  value = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    unsigned digit;
    if (IsDigit(c)) {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    value = value * 16 + digit;
  }
  return true;
}

void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads the \u escape whose hex digits start at `i` (a surrogate pair takes
// a second escape) and advances `i` past it. A lone surrogate becomes
// U+FFFD so that the text stays valid UTF-8.
bool UnicodeEscape(std::string_view in, std::size_t& i, std::string& out) {
  unsigned cp;
  if (!HexDigits4(in, i, cp)) return false;
  i += 4;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    unsigned low;
    if (in.substr(i, 2) == "\\u" && HexDigits4(in, i + 2, low) &&
        low >= 0xDC00 && low <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 6;
    } else {
      cp = 0xFFFD;
    }
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    cp = 0xFFFD;
  }
  AppendUtf8(out, cp);
  return true;
}

// Resolves the escapes of a string's contents (the text between its
// quotes). Other bytes are copied as they are. False when an escape is
// broken.
bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const std::size_t backslash = in.find('\\', i);
    if (backslash == kNpos) {
      out.append(in.substr(i));
      break;
    }
    out.append(in.substr(i, backslash - i));
    if (backslash + 1 >= in.size()) return false;
    const char escaped = in[backslash + 1];
    i = backslash + 2;
    if (escaped == 'u') {
      if (!UnicodeEscape(in, i, out)) return false;
      continue;
    }
    const std::optional<char> byte = text::UnescapeByte(escaped, "\"\\/bfnrt");
    if (!byte) return false;
    out += *byte;
  }
  return true;
}

std::string_view StringContents(std::string_view quoted) {
  return quoted.substr(1, quoted.size() - 2);
}

bool KeyMatches(std::string_view quoted_key, std::string_view key) {
  const std::string_view contents = StringContents(quoted_key);
  if (contents.find('\\') == kNpos) return contents == key;
  std::string unescaped;
  return Unescape(contents, unescaped) && unescaped == key;
}

// Builds a decimal integer digit by digit, saturating at the limits of
// int64_t instead of overflowing.
class SaturatingInteger {
 public:
  explicit SaturatingInteger(bool negative)
      : negative_(negative),
        limit_(negative ? std::uint64_t{1} << 63
                        : std::numeric_limits<std::int64_t>::max()) {}

  // False once the value has reached its limit; later digits cannot change
  // it.
  bool Push(int digit) {
    if (magnitude_ > (limit_ - digit) / 10) {
      magnitude_ = limit_;
      return false;
    }
    magnitude_ = magnitude_ * 10 + digit;
    return true;
  }

  bool zero() const { return magnitude_ == 0; }

  std::int64_t value() const {
    if (!negative_) return static_cast<std::int64_t>(magnitude_);
    if (magnitude_ == limit_) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude_);
  }

 private:
  bool negative_;
  std::uint64_t limit_;
  std::uint64_t magnitude_ = 0;
};

// The exponent of a JSON number, clamped far beyond where it could still
// matter to an int64_t.
long Exponent(std::string_view digits_with_sign) {
  constexpr long kClamp = 100000;
  bool negative = false;
  if (!digits_with_sign.empty() &&
      (digits_with_sign[0] == '+' || digits_with_sign[0] == '-')) {
    negative = digits_with_sign[0] == '-';
    digits_with_sign.remove_prefix(1);
  }
  long value = 0;
  for (char c : digits_with_sign) {
    value = value * 10 + (c - '0');
    if (value > kClamp) {
      value = kClamp;
      break;
    }
  }
  return negative ? -value : value;
}

// The integer part of a valid JSON number, worked out on its digits so that
// it is exact for every number that fits in an int64_t.
std::int64_t IntegerPart(std::string_view number) {
  const bool negative = number[0] == '-';
  if (negative) number.remove_prefix(1);
  const std::size_t e = number.find_first_of("eE");
  const long exponent = e == kNpos ? 0 : Exponent(number.substr(e + 1));
  const std::string_view mantissa = number.substr(0, e);
  const std::size_t dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view fraction =
      dot == kNpos ? std::string_view() : mantissa.substr(dot + 1);

  // The integer part is the first `point` digits of whole and fraction
  // written one after the other, padded with zeros.
  const long point = static_cast<long>(whole.size()) + exponent;
  SaturatingInteger result(negative);
  const long written = static_cast<long>(whole.size() + fraction.size());
  for (long k = 0; k < point; ++k) {
    if (k >= written && result.zero()) break;  // only zeros follow
    char c = '0';
    if (k < static_cast<long>(whole.size())) {
      c = whole[k];
    } else if (k < written) {
      c = fraction[k - whole.size()];
    }
    if (!result.Push(c - '0')) break;
  }
  return result.value();
}

// A string that is an optional "-" and decimal digits only gives that
// number; any other string 0.
std::int64_t IntegerOfText(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty()) return 0;
  SaturatingInteger result(negative);
  for (char c : text) {
    if (!IsDigit(c)) return 0;
    result.Push(c - '0');
  }
  return result.value();
}

bool IsIntegerForm(std::string_view number) {
  return number.find_first_of(".eE") == kNpos;
}

// A number with a fraction or an exponent as its double value in plain
// decimal notation, the shortest that reads back as the same value.
std::string PlainDecimal(std::string_view number) {
  double value;
  const auto [end, ec] =
      std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) {
    return std::string(number);  // beyond double's range: keep as written
  }
  if (std::optional<std::string> plain = text::FixedDecimal(value)) {
    return *std::move(plain);
  }
  return std::string(number);
}

}  // namespace

std::int64_t RawValue::ToInteger() const {
  switch (kind_) {
    case ValueKind::kNumber:
      return IntegerPart(raw_);
    case ValueKind::kString: {
      std::string text;
      if (!Unescape(StringContents(raw_), text)) return 0;
      return IntegerOfText(text);
    }
    case ValueKind::kTrue:
      return 1;
    default:
      return 0;
  }
}

std::string RawValue::ToText() const {
  switch (kind_) {
    case ValueKind::kAbsent:
    case ValueKind::kNull:
      return "";
    case ValueKind::kNumber:
      if (IsIntegerForm(raw_)) return std::string(raw_);
      return PlainDecimal(raw_);
    case ValueKind::kString: {
      std::string text;
      if (!Unescape(StringContents(raw_), text)) return std::string(raw_);
      return text;
    }
    default:
      return std::string(raw_);
  }
}

std::string_view RawValue::Text(std::string& storage) const {
  switch (kind_) {
    case ValueKind::kObject:
    case ValueKind::kArray:
    case ValueKind::kMalformed:
    case ValueKind::kTrue:
    case ValueKind::kFalse:
      return raw_;
    default:
      storage = ToText();
      return storage;
  }
}

KeyReader::KeyReader(std::string_view body) {
  const std::size_t start = SkipSpace(body, 0);
  // A document that starts with "[" is an array: it has no top-level
  // object, so no keys either.
  if (start < body.size() && body[start] == '{') object_ = body.substr(start);
}

RawValue KeyReader::Find(std::string_view key) const {
  const std::string_view s = object_;
  std::size_t i = 1;  // past the opening brace
  while (!s.empty()) {
    i = SkipSpace(s, i);
    if (i >= s.size() || s[i] != '"') return {};  // "}", or not a member
    const std::size_t key_end = StringEnd(s, i);
    if (key_end == kNpos) return {};
    const std::string_view quoted_key = s.substr(i, key_end - i);

    i = SkipSpace(s, key_end);
    if (i >= s.size() || s[i] != ':') return {};
    i = SkipSpace(s, i + 1);
    const Scanned value = ScanValue(s, i);
    if (KeyMatches(quoted_key, key)) {
      return RawValue(value.kind, s.substr(i, value.end - i));
    }
    if (value.kind == ValueKind::kMalformed) return {};

    i = SkipSpace(s, value.end);
    if (i >= s.size() || s[i] != ',') return {};
    ++i;
  }
  return {};
}

}  // namespace platform::json
