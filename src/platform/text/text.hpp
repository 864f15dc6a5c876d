#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Small byte-level text helpers shared by the platform layers. Case is
// ASCII case as std::tolower sees it in the C locale, which the program
// never leaves: bytes of UTF-8 sequences pass through unchanged.
namespace platform::text {

std::string Lower(std::string_view s);
bool EqualsIgnoringCase(std::string_view a, std::string_view b);
bool StartsWithIgnoringCase(std::string_view s, std::string_view prefix);

// `s` without the leading and/or trailing bytes that occur in `chars`.
// Callers name their own set: what counts as space differs between a
// cookie attribute, a header line and a .env line.
std::string_view Trim(std::string_view s, std::string_view chars);
std::string_view TrimLeft(std::string_view s, std::string_view chars);
std::string_view TrimRight(std::string_view s, std::string_view chars);

// Appends the decimal digits of `n`, without the temporary string of
// std::to_string: used on the paths that run for every request.
void AppendNumber(std::string& out, uint64_t n);

// The characters of UTF-8 text, one per byte that does not continue a
// sequence: how MySQL counts a utf8mb4 text against its column's width.
size_t Utf8Characters(std::string_view s);

// The columns UTF-8 text takes on a terminal, counted as characters (one
// per lead byte), so that "µs" and non-ASCII paths line up.
size_t DisplayColumns(std::string_view s);

// Whether `c` continues a UTF-8 sequence (10xxxxxx) rather than starting a
// character: text cut before such a byte would split a character.
constexpr bool IsUtf8Continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at the start of `s` (1 to
// 4 bytes), with the character it encodes in `c`; 0 when the bytes there
// form none: a stray continuation byte, a sequence cut off, an overlong
// form, a surrogate or a value past U+10FFFF. `s` must not be empty.
size_t DecodeUtf8(std::string_view s, char32_t& c);

// `s` as a console may show it: no byte of it can end the line, start a
// line of its own, move the cursor, talk to the terminal or leave the line
// no longer UTF-8. A line feed is written as the two characters "\n", a
// carriage return as "\r", and as "\xNN" a byte, in lower-case hex: every
// other C0 control but tab (0x00 to 0x1F), DEL (0x7F), every C1 control
// (U+0080 to U+009F, the UTF-8 bytes C2 80 to C2 9F) and every byte that
// is not part of well-formed UTF-8 (DecodeUtf8). ESC becomes "\x1b",
// U+009B "\xc2\x9b", a lone byte 9B "\x9b". Tab and all other characters
// stay as they are, Chinese text included, so text without such bytes
// comes back unchanged.
std::string EscapeControls(std::string_view s);
// Whether EscapeControls would change `s`.
bool NeedsEscaping(std::string_view s);
// The same, appended to `out`.
void AppendEscapedControls(std::string& out, std::string_view s);

// `s` between two `quote` bytes, with each `quote` inside written twice:
// how SQL writes a name (`) or a text literal (') that reads back as `s`.
std::string QuoteDoubled(std::string_view s, char quote);

// The byte that the escape "\<c>" stands for, when `c` is one of the
// escapes in `accepted`: b, f, n, r and t are the control characters they
// name in C and JSON, any other accepted byte stands for itself ("\\",
// "\""). Nothing for a byte outside `accepted`: each format names its own
// set and decides what an unknown escape means.
std::optional<char> UnescapeByte(char c, std::string_view accepted);

// The shortest text that reads back as `value`, in plain decimal notation,
// never in exponent form (1e20 -> "100000000000000000000", 0.1 -> "0.1";
// "inf" and "nan" as std::to_chars writes them). Nothing only if the
// buffer were too small for to_chars, which the longest double does not
// reach; callers still say what they would print instead.
std::optional<std::string> FixedDecimal(double value);

}  // namespace platform::text
