/*
 * Looks up top-level keys in JSON text that may be cut off or broken, and checks what comes back.
 * KeyReader takes the body, Find looks for one key and returns a RawValue, and that value is then
 * read as an integer, as text or as raw bytes. A value that cannot be read as an integer gives 0,
 * and a broken one gives its bytes as text. Damage after the key does no harm, while damage before
 * it hides the key. Unlike in the record decoder, letter case matters and the first of two equal
 * keys wins.
 */
#include "platform/json/key_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace platform::json {
namespace {

// Integers outside the 64-bit range are clamped to these bounds rather than wrapped, for numbers
// and for strings of digits alike.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(KeyReader, ReadsTopLevelKeys) {
  // An absent key and a null both read as 0 and "", so present is what tells them apart. Integers
  // are cut towards zero after the exponent is applied: 12.75e1 is 127.5 and gives 127. They keep
  // digits that a double cannot: 9007199254740993.7 gives 9007199254740993, while its text ends in
  // 4 because doubles of that size are 2 apart.
  const struct {
    std::string body;
    const char* key;
    bool present;
    std::int64_t integer;
    std::string text;
  } cases[] = {
      // Where the document starts.
      {"\x01\x1f \t\r\n{\"error\":3}", "error", true, 3, "3"},
      {"\xef\xbb\xbf{\"error\":3}", "error", false, 0, ""},  // not skipped
      {"x{\"error\":3}", "error", false, 0, ""},
      {"<html><body>502</body></html>", "error", false, 0, ""},
      {"", "error", false, 0, ""},
      {"[{\"error\":3}]", "error", false, 0, ""},

      // Which member is found.
      {R"({"error":1,"error":2})", "error", true, 1, "1"},
      {R"({"Error":1})", "error", false, 0, ""},
      {R"({"a":{"error":1},"b":[{"error":2}],"error":3})", "error", true, 3,
       "3"},
      {R"({"a":"\"error\":1","error":4})", "error", true, 4, "4"},
      {R"({"a":["]}",{"x":"{"}],"error":6})", "error", true, 6, "6"},
      {R"({"\u0065rror":5})", "error", true, 5, "5"},
      {" { \"a\" : 1 ,\n\"error\"\t:\r7 } ", "error", true, 7, "7"},
      {R"({"list":null})", "list", true, 0, ""},
      {R"({"list":null})", "error", false, 0, ""},

      // Numbers: the integer part, and the text as written or in plain
      // decimal.
      {R"({"error":-12})", "error", true, -12, "-12"},
      {R"({"error":-0})", "error", true, 0, "-0"},
      {R"({"error":2.9})", "error", true, 2, "2.9"},
      {R"({"error":-2.9})", "error", true, -2, "-2.9"},
      {R"({"error":0.5})", "error", true, 0, "0.5"},
      {R"({"error":12.70})", "error", true, 12, "12.7"},
      {R"({"error":1e3})", "error", true, 1000, "1000"},
      {R"({"error":1.5E-7})", "error", true, 0, "0.00000015"},
      {R"({"error":12.75e1})", "error", true, 127, "127.5"},
      {R"({"error":9007199254740993.7})", "error", true, 9007199254740993,
       "9007199254740994"},
      {R"({"error":99999999999999999999})", "error", true, kMax,
       "99999999999999999999"},
      {R"({"error":-99999999999999999999})", "error", true, kMin,
       "-99999999999999999999"},
      {R"({"error":1e999999999999})", "error", true, kMax, "1e999999999999"},
      {R"({"error":0e999999999999})", "error", true, 0, "0"},

      // Strings: digits only, with an optional minus, give a number.
      {R"({"error":"7"})", "error", true, 7, "7"},
      {R"({"error":"-7"})", "error", true, -7, "-7"},
      {R"({"error":"\u0031"})", "error", true, 1, "1"},
      {R"({"error":"+7"})", "error", true, 0, "+7"},
      {R"({"error":" 7"})", "error", true, 0, " 7"},
      {R"({"error":"1.5"})", "error", true, 0, "1.5"},
      {R"({"error":"abc"})", "error", true, 0, "abc"},
      {R"({"error":""})", "error", true, 0, ""},
      {R"({"error":"-"})", "error", true, 0, "-"},
      {R"({"error":"99999999999999999999"})", "error", true, kMax,
       "99999999999999999999"},

      // Other kinds.
      {R"({"error":true})", "error", true, 1, "true"},
      {R"({"error":false})", "error", true, 0, "false"},
      {R"({"error":{"code":1}})", "error", true, 0, R"({"code":1})"},
      {R"({"error":[1]})", "error", true, 0, "[1]"},

      // Values as text: containers exactly as written, strings unescaped.
      {"{\"list\": [ {\"id\":\"1\"} ,\n null ]  }", "list", true, 0,
       "[ {\"id\":\"1\"} ,\n null ]"},
      {R"({"list":"[{\"id\":\"1\"}]"})", "list", true, 0, R"([{"id":"1"}])"},
      {R"({"t":"a\n\t\/\\\"\u00e9\ud83d\ude00"})", "t", true, 0,
       "a\n\t/\\\"\xc3\xa9\xf0\x9f\x98\x80"},
      {R"({"t":"\ud800x\udc00"})", "t", true, 0, "\xef\xbf\xbdx\xef\xbf\xbd"},
      {R"({"t":"a\qb"})", "t", true, 0, R"("a\qb")"},
      {R"({"t":"a\u12"})", "t", true, 0, R"("a\u12")"},
      {"{\"t\":\"\xff\xfe\"}", "t", true, 0, "\xff\xfe"},

      // Malformed text: after the key it does not matter; before it, the
      // scan stops; a broken value of the key itself is kept as written.
      {R"({"list":[1,2] garbage)", "list", true, 0, "[1,2]"},
      {R"({"list":[1]}{"list":[2]})", "list", true, 0, "[1]"},
      {R"({"a":bogus,"list":[]})", "list", false, 0, ""},
      {R"({"a" 1,"list":[]})", "list", false, 0, ""},
      {R"({"a":1 "list":[]})", "list", false, 0, ""},
      {R"({"a":"unterminated,"list":[]})", "list", false, 0, ""},
      {R"({"list":})", "list", true, 0, ""},
      {R"({"list":)", "list", true, 0, ""},
      {R"({"list":[{"id":"1"})", "list", true, 0, R"([{"id":"1"})"},
      {R"({"list":"abc)", "list", true, 0, R"("abc)"},
      {R"({"error":01})", "error", true, 0, "01"},
      {R"({"error":nul})", "error", true, 0, "nul"},
  };
  for (const auto& c : cases) {
    const KeyReader reader(c.body);
    const RawValue value = reader.Find(c.key);
    EXPECT_EQ(value.present(), c.present) << c.body;
    EXPECT_EQ(value.ToInteger(), c.integer) << c.body;
    EXPECT_EQ(value.ToText(), c.text) << c.body;
  }
}

TEST(KeyReader, SurvivesHostileDocuments) {
  const std::string deep(100000, '[');
  // The array in "a" never closes, so what looks like a list key lies inside it and is not at the
  // top level.
  EXPECT_FALSE(
      KeyReader("{\"a\":" + deep + ",\"list\":1}").Find("list").present());
  // Here the unclosed value belongs to the key itself, and its bytes are kept to the end of the
  // text.
  EXPECT_EQ(KeyReader("{\"list\":" + deep).Find("list").raw().size(),
            deep.size());
  // After the first brace a key must follow, not another brace, so no member is found.
  EXPECT_FALSE(KeyReader(std::string(100000, '{')).Find("list").present());

  // Once closed, 100,000 levels are passed over and the key behind them is found; the record
  // decoder would stop at 64.
  const std::string closed = deep + std::string(100000, ']');
  EXPECT_EQ(
      KeyReader("{\"a\":" + closed + ",\"list\":1}").Find("list").ToInteger(),
      1);

  // A 10 MiB value before the key is skipped, and one of the key is kept.
  const std::string big(10 << 20, 'x');
  EXPECT_EQ(
      KeyReader("{\"a\":\"" + big + "\",\"list\":2}").Find("list").ToInteger(),
      2);
  EXPECT_EQ(KeyReader("{\"list\":\"" + big + "\"}").Find("list").ToText(), big);

  // Every prefix of a document: a key is absent until its value begins,
  // malformed (0, and its text as written) until the value is whole, and
  // only then reads as sent; nothing in the earlier value "a" is taken for
  // a key.
  const std::string doc =
      R"({"a":[{"b":"c\"}"}],"error":"12","list":"[{\"id\":\"\u0031\"}]"})";
  // First byte of the value, just past the colon, here 28. A prefix of 28 bytes ends at the colon
  // with no value yet, but already counts as malformed rather than absent.
  const size_t error_at = doc.find(R"("error":)") + 8;
  // One past the closing quote, here 32. A prefix of 31 bytes ends in "12 without that quote, and
  // must give 0, not 12.
  const size_t error_end = doc.find(R"("12")") + 4;
  const size_t list_at = doc.find(R"("list":)") + 7;
  // Leaves out the final brace: the value is whole without it.
  const size_t list_end = doc.size() - 1;
  for (std::size_t n = 0; n <= doc.size(); ++n) {
    const std::string prefix = doc.substr(0, n);
    const KeyReader reader(prefix);
    const RawValue error = reader.Find("error");
    const RawValue list = reader.Find("list");
    if (n < error_at) {
      EXPECT_EQ(error.kind(), ValueKind::kAbsent) << prefix;
    } else if (n < error_end) {
      EXPECT_EQ(error.kind(), ValueKind::kMalformed) << prefix;
      EXPECT_EQ(error.ToInteger(), 0) << prefix;
    } else {
      EXPECT_EQ(error.kind(), ValueKind::kString) << prefix;
      EXPECT_EQ(error.ToInteger(), 12) << prefix;
    }
    if (n < list_at) {
      EXPECT_EQ(list.kind(), ValueKind::kAbsent) << prefix;
    } else if (n < list_end) {
      EXPECT_EQ(list.kind(), ValueKind::kMalformed) << prefix;
      EXPECT_EQ(list.ToText(), prefix.substr(list_at)) << prefix;
    } else {
      EXPECT_EQ(list.kind(), ValueKind::kString) << prefix;
      EXPECT_EQ(list.ToText(), R"([{"id":"1"}])") << prefix;
    }
  }
}

}  // namespace
}  // namespace platform::json
