#include "platform/text/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace platform::text {
namespace {

TEST(Case, ChangesAsciiLettersOnly) {
  EXPECT_EQ(Lower("Max-Age=3600; SECURE"), "max-age=3600; secure");
  EXPECT_EQ(Lower(""), "");
  // UTF-8 bytes are not letters here: "Ä" keeps its bytes.
  EXPECT_EQ(Lower("\xC3\x84X"), "\xC3\x84x");

  // The last pair is "Ä" and "ä" in UTF-8. Their second bytes, 0x84 and 0xA4, differ by 0x20 just
  // as "A" and "a" do, so folding that bit without first checking for a letter would make them
  // equal.
  const struct {
    std::string_view a, b;
    bool equal;
  } equals[] = {
      {"TRUE", "true", true},  {"tRuE", "TrUe", true},
      {"", "", true},          {"true", "tru", false},
      {"true", "trud", false}, {"\xC3\x84", "\xC3\xA4", false},
  };
  for (const auto& c : equals) {
    EXPECT_EQ(EqualsIgnoringCase(c.a, c.b), c.equal) << c.a << " " << c.b;
  }

  // "location" is one byte shorter than the prefix and must fail without a read past its end.
  const struct {
    std::string_view s;
    bool starts;
  } prefixes[] = {
      {"Location: /next", true},    {"LOCATION:", true}, {"location", false},
      {"X-Location: /next", false}, {"", false},
  };
  for (const auto& c : prefixes) {
    EXPECT_EQ(StartsWithIgnoringCase(c.s, "location:"), c.starts) << c.s;
  }
}

TEST(Trim, RemovesOnlyTheNamedBytesAtTheEnds) {
  // The last three columns are what remains after trimming both ends, the left end only and the
  // right end only.
  const struct {
    std::string_view s, chars, both, left, right;
  } cases[] = {
      {" \t a b \t ", " \t", "a b", "a b \t ", " \t a b"},
      {" \t ", " \t", "", "", ""},
      {"", " \t", "", "", ""},
      // A byte outside the set stops the trim, even when a set byte is
      // behind it.
      {"\r a \r", " ", "\r a \r", "\r a \r", "\r a \r"},
      {"value\r\n", " \t\r\n", "value", "value\r\n", "value"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Trim(c.s, c.chars), c.both) << c.s;
    EXPECT_EQ(TrimLeft(c.s, c.chars), c.left) << c.s;
    EXPECT_EQ(TrimRight(c.s, c.chars), c.right) << c.s;
  }
}

TEST(AppendNumber, AppendsDecimalDigits) {
  std::string out = "Content-Length: ";
  AppendNumber(out, 0);
  EXPECT_EQ(out, "Content-Length: 0");
  out.clear();
  AppendNumber(out, 404);
  // The largest 64-bit value needs 20 digits, and it follows 404 directly because no separator is
  // added.
  AppendNumber(out, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(out, "40418446744073709551615");
}

TEST(DisplayColumns, CountsCharactersNotBytes) {
  // "21.042µs" is 9 bytes but 8 columns, as the micro sign counts once.
  const struct {
    std::string_view s;
    size_t columns;
  } cases[] = {
      {"", 0},
      {"/products", 9},
      {"21.042\xC2\xB5s", 8},            // micro sign: two bytes
      {"/\xE6\x97\xA5\xE6\x9C\xAC", 3},  // two CJK characters: three each
      {"\xF0\x9F\x98\x80", 1},           // four bytes
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayColumns(c.s), c.columns) << c.s;
}

TEST(IsUtf8Continuation, OnlyTheBytesAfterALeadByte) {
  // Continuation bytes have the form 10xxxxxx, 0x80 to 0xBF; both ends of that range are listed.
  const struct {
    char c;
    bool continuation;
  } cases[] = {
      {'a', false},    {'\0', false},   {'\x7F', false}, {'\x80', true},
      {'\xB5', true},  {'\xBF', true},  {'\xC2', false}, {'\xE6', false},
      {'\xF0', false}, {'\xFF', false},
  };
  for (const auto& c : cases) {
    // Shown as a number by way of unsigned char; where char is signed, 0x80 would otherwise print
    // as -128.
    EXPECT_EQ(IsUtf8Continuation(c.c), c.continuation)
        << static_cast<int>(static_cast<unsigned char>(c.c));
  }
}

TEST(QuoteDoubled, DoublesOnlyItsOwnQuote) {
  // Two single quotes become four, and the enclosing pair makes six.
  const struct {
    std::string_view s;
    char quote;
    std::string quoted;
  } cases[] = {
      {"", '\'', "''"},           {"name", '`', "`name`"},
      {"it's", '\'', "'it''s'"},  {"''", '\'', "''''''"},
      {"a`b's", '`', "`a``b's`"}, {"a`b's", '\'', "'a`b''s'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteDoubled(c.s, c.quote), c.quoted) << c.s;
  }
}

TEST(UnescapeByte, ResolvesOnlyTheCallersSet) {
  // Eight characters once the C++ escapes are read. "u" is left out because in JSON four hex
  // digits follow it, so it does not stand for one byte by itself.
  constexpr std::string_view kJson = "\"\\/bfnrt";
  const struct {
    char c;
    std::string_view accepted;
    std::optional<char> byte;
  } cases[] = {
      {'n', kJson, '\n'},
      {'r', kJson, '\r'},
      {'t', kJson, '\t'},
      {'b', kJson, '\b'},
      {'f', kJson, '\f'},
      {'"', kJson, '"'},
      {'\\', kJson, '\\'},
      {'/', kJson, '/'},
      {'u', kJson, std::nullopt},
      {'x', kJson, std::nullopt},
      {'0', kJson, std::nullopt},
      {'\0', kJson, std::nullopt},
      // A smaller set leaves the others to its caller.
      {'n', "nr", '\n'},
      {'t', "nr", std::nullopt},
      {'"', "nr", std::nullopt},
      {'n', "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnescapeByte(c.c, c.accepted), c.byte)
        << c.c << " in " << c.accepted;
  }
}

TEST(FixedDecimal, ShortestRoundTripWithoutExponent) {
  const struct {
    double value;
    std::string text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {10.9, "10.9"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},
      {1.5e-7, "0.00000015"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& c : cases) {
    // The result is an optional, so an empty one fails here too.
    EXPECT_EQ(FixedDecimal(c.value), c.text) << c.text;
  }

  // The longest forms still fit: every digit of the largest double, and the
  // 323 zeros before the smallest one.
  const std::optional<std::string> largest =
      FixedDecimal(-std::numeric_limits<double>::max());
  // Stops the test here, since the lines below dereference the optional.
  ASSERT_TRUE(largest);
  // A minus sign and 309 digits.
  EXPECT_EQ(largest->size(), 310u);
  EXPECT_TRUE(largest->starts_with("-179769313486231570")) << *largest;
  const std::optional<std::string> smallest =
      FixedDecimal(-std::numeric_limits<double>::denorm_min());
  ASSERT_TRUE(smallest);
  // The smallest double is about 4.94e-324, and the single digit 5 is enough to read it back. With
  // sign, "0." and zeros that makes 327 characters, more than the largest double needs.
  EXPECT_EQ(*smallest, "-0." + std::string(323, '0') + "5");
}

// Every byte a console may get from outside, and what it shows of it.
TEST(EscapeControls, LeavesNoControlButTabAndNothingThatIsNoUtf8) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"plain 文字 text", "plain 文字 text"},
      {"a\tb", "a\tb"},
      {"t\r\n2026/12/21 10:00:00 FAKE", "t\\r\\n2026/12/21 10:00:00 FAKE"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string_view("\0\x01\x1f\x7f~ ", 6), "\\x00\\x01\\x1f\\x7f~ "},
      // C1 controls in UTF-8, both bytes; U+00A0 is no control.
      {"\xc2\x9b"
       "2J \xc2\x85 \xc2\x80\xc2\x9f",
       "\\xc2\\x9b2J \\xc2\\x85 \\xc2\\x80\\xc2\\x9f"},
      {"\xc2\xa0|\xc2\xbf", "\xc2\xa0|\xc2\xbf"},
      // Valid multi-byte characters, up to four bytes, and the last ones.
      {"\xe6\xb5\x8b\xe8\xaf\x95 \xf0\x9f\x98\x80 \xef\xbf\xbf "
       "\xf4\x8f\xbf\xbf",
       "\xe6\xb5\x8b\xe8\xaf\x95 \xf0\x9f\x98\x80 \xef\xbf\xbf "
       "\xf4\x8f\xbf\xbf"},
      // Bytes that are no UTF-8, each on its own: a lone continuation, a
      // byte no character starts with, a sequence cut off (at the end, or
      // before the next character), an overlong form, a surrogate, a value
      // past U+10FFFF.
      {"/\x9b", "/\\x9b"},
      {"/\xff\xfe", "/\\xff\\xfe"},
      {"\xc0\xaf \xc1\xbf \xf5\x80", "\\xc0\\xaf \\xc1\\xbf \\xf5\\x80"},
      {"\xe6\xb5", "\\xe6\\xb5"},
      {"\xe6\xb5"
       "a\xe6\xb5\x8b",
       "\\xe6\\xb5a\xe6\xb5\x8b"},
      {"\xc2", "\\xc2"},
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControls(c.in), c.out) << c.in;
    EXPECT_EQ(NeedsEscaping(c.in), c.in != c.out) << c.in;
  }
  std::string out = "kept ";
  AppendEscapedControls(out, "\n");
  EXPECT_EQ(out, "kept \\n");
}

}  // namespace
}  // namespace platform::text
