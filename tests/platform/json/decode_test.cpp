/*
 * Checks how JSON text becomes Item records and which error text comes back when it cannot. A
 * Fields table ties each key to a member of Item; DecodeRecord uses it to fill one record and
 * DecodeRecordList to fill a vector. Both return an Error that tests false on success, and on
 * failure the target keeps its former value. Most tests walk a table of texts with the expected
 * error or result, using either the plain field table or one that limits what is kept.
 */
#include "platform/json/decode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::json {
namespace {

// The defaults on the later members let a test row name just the leading ones, as in {"a"}.
// Equality is memberwise, so one comparison covers the whole record.
struct Item {
  std::string name;
  std::string code = {};
  std::vector<std::string> tags = {};

  bool operator==(const Item&) const = default;
};

const Fields<Item>& ItemFields() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid in
  // every test.
  static const Fields<Item> fields = Fields<Item>()
                                         .Text("name", &Item::name)
                                         .Text("code", &Item::code)
                                         .TextList("tags", &Item::tags);
  return fields;
}

// "" when decoding succeeded.
std::string ErrorText(const Error& err) { return err ? err.ToString() : ""; }

TEST(DecodeRecord, ReadsOneObjectStrictly) {
  // Filled in every member so that both outcomes show: a failure must leave all of it in place,
  // and a success must clear even the members the text does not mention.
  const Item kUnset{"unset", "unset", {"unset"}};
  // Keys match without regard to case, null reads as empty, and unknown keys are skipped whatever
  // they hold, even a number too large for a double. Byte positions count from 0: in {"name":x}
  // the brace is byte 0, the quoted key takes bytes 1 to 6, the colon is 7 and the bad x is 8.
  const struct {
    std::string text;
    std::string error;  // "" for success
    Item item = {};
  } cases[] = {
      {R"({"name":"a","code":null,"tags":["x",null]})",
       "",
       {"a", "", {"x", ""}}},
      {" \n{\"name\":\"a\"}\t\r\n", "", {"a", "", {}}},
      {R"({"NAME":"a","Code":"c","TAGS":["t"]})", "", {"a", "c", {"t"}}},
      {R"({"name":"a","NAME":"b"})", "", {"b", "", {}}},
      {R"({"other":[1,{"x":true}],"n":1e400,"name":"a"})", "", {"a", "", {}}},
      {R"({"name":"\u6d4b\"","tags":null})", "", {"\xe6\xb5\x8b\"", "", {}}},
      {R"({})", "", {}},

      // Strict types, with the key as written.
      {R"({"name":1})",
       R"(key "name": expected a string or null, got a number)"},
      {R"({"Name":true})",
       R"(key "Name": expected a string or null, got true)"},
      {R"({"code":{}})",
       R"(key "code": expected a string or null, got an object)"},
      {R"({"code":["c"]})",
       R"(key "code": expected a string or null, got an array)"},
      {R"({"tags":"x"})",
       R"(key "tags": expected an array or null, got a string)"},
      {R"({"tags":["a",false]})",
       R"(key "tags", element 1: expected a string or null, got false)"},
      {R"({"name":"a","code":2.5})",
       R"(key "code": expected a string or null, got a number)"},

      // Exactly one object.
      {"", "no JSON value: the text is empty"},
      {" \n ", "no JSON value: the text is empty"},
      {"null", "expected an object, got null"},
      {R"(["a"])", "expected an object, got an array"},
      {R"("{}")", "expected an object, got a string"},
      {R"({"name":"a"} x)",
       "extra text after the JSON value at byte 13, expected the end"},
      {"{} {}", "extra text after the JSON value at byte 3, expected the end"},
      {R"({"name":"a")", "incomplete JSON: the text ends inside a value"},
      {R"({"name":x})", "invalid JSON at byte 8: syntax error"},
      {R"({"name":"a",})", "invalid JSON at byte 12: syntax error"},
      {"{\"name\":\"\xff\"}", "invalid JSON at byte 9: syntax error"},
  };
  for (const auto& c : cases) {
    Item item = kUnset;
    const Error err = DecodeRecord(c.text, ItemFields(), item);
    EXPECT_EQ(ErrorText(err), c.error) << c.text;
    EXPECT_EQ(item, c.error.empty() ? c.item : kUnset) << c.text;
  }
}

TEST(DecodeRecordList, SkipsNullElementsAndFailsOnOthers) {
  // Null elements leave no item behind, so "[null]" succeeds with an empty list. An error names
  // the element by its index from 0, followed by the key, and by the index within the array where
  // the key holds one.
  const struct {
    std::string text;
    std::string error;
    std::vector<Item> items = {};
  } cases[] = {
      {R"([{"name":"a"},null,{"NAME":"b","tags":[]}])", "", {{"a"}, {"b"}}},
      {"[]", "", {}},
      {"[null]", "", {}},
      {"[1]", "element 0: expected an object or null, got a number"},
      {R"([{},["x"]])", "element 1: expected an object or null, got an array"},
      {R"([{"name":"a"},{"name":1}])",
       R"(element 1, key "name": expected a string or null, got a number)"},
      {R"([{"tags":[{}]}])",
       R"(element 0, key "tags", element 0: expected a string or null, got an object)"},
      {"{}", "expected an array, got an object"},
      {"null", "expected an array, got null"},
      {"", "no JSON value: the text is empty"},
  };
  for (const auto& c : cases) {
    // Starts with one item so that a success must replace the contents rather than append to them.
    std::vector<Item> items{{"unset"}};
    const Error err = DecodeRecordList(c.text, ItemFields(), items);
    EXPECT_EQ(ErrorText(err), c.error) << c.text;
    if (c.error.empty()) {
      EXPECT_EQ(items, c.items) << c.text;
    } else {
      EXPECT_EQ(items, std::vector<Item>{{"unset"}}) << c.text;
    }
  }
}

TEST(DecodeRecord, FailsCleanlyOnHostileInput) {
  Item item;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The outer object is level 1 and the first bracket, at byte 5, is level 2. Level 65 is
  // therefore the 64th bracket, at byte 5 + 63 = 68.
  EXPECT_EQ(ErrorText(DecodeRecord("{\"x\":" + deep + "}", ItemFields(), item)),
            "JSON nested deeper than 64 levels at byte 68");
  // Without the object around it the 65th bracket is at byte 64. The depth error also comes ahead
  // of the complaints that the text is unfinished and is no object.
  EXPECT_EQ(
      ErrorText(DecodeRecord(std::string(100000, '['), ItemFields(), item)),
      "JSON nested deeper than 64 levels at byte 64");

  // 10 MiB in a single string; the plain table sets no limit, so all of it must arrive.
  const std::string big(10 << 20, 'x');
  ASSERT_EQ(
      ErrorText(DecodeRecord("{\"name\":\"" + big + "\"}", ItemFields(), item)),
      "");
  EXPECT_EQ(item.name, big);

  // Every prefix of a valid text fails without fault, but the whole one.
  const std::string text =
      R"({"name":"\u6d4b\ud83d\ude00","tags":["a",null],"x":[1.5,{"y":{}}]})";
  // The cuts also fall inside escapes and between the two halves of the surrogate pair. The loop
  // stops one byte short of the full text, which is decoded after it.
  for (std::size_t n = 0; n < text.size(); ++n) {
    EXPECT_TRUE(DecodeRecord(text.substr(0, n), ItemFields(), item))
        << text.substr(0, n);
  }
  EXPECT_FALSE(DecodeRecord(text, ItemFields(), item));
}

// Fields that keep at most 4 bytes of "name", 4 bytes of "code" once its
// spaces are gone, and no empty tag.
const Fields<Item>& BoundedFields() {
  // `compact` runs before the limit takes effect, so spaces do not use up the 4 bytes allowed for
  // "code".
  static const Fields<Item> fields =
      Fields<Item>()
          .Text("name", &Item::name, {.max_bytes = 4})
          .Text("code", &Item::code,
                {.max_bytes = 4,
                 .compact = [](std::string& text) { std::erase(text, ' '); }})
          .TextList("tags", &Item::tags, /*drop_empty=*/true);
  return fields;
}

TEST(DecodeRecord, KeepsWhatTheLimitsAllow) {
  const std::string spaces(1 << 20, ' ');
  const struct {
    std::string text;
    Item item;
  } cases[] = {
      {R"({"name":"abcd","code":"ab"})", {"abcd", "ab", {}}},
      {R"({"name":"abcdefgh"})", {"abcd", "", {}}},
      {R"({"name":"ab\u00e9\u00e9"})", {"ab\xc3\xa9", "", {}}},
      // Never a character cut in two.
      {R"({"name":"abc\u00e9"})", {"abc", "", {}}},
      {"{\"name\":\"a\xf0\x9f\x98\x80\"}", {"a", "", {}}},
      {R"({"code":"a)" + spaces + "b" + spaces + R"(c"})", {"", "abc", {}}},
      {R"({"code":"a)" + spaces + R"(bcdefg"})", {"", "abcd", {}}},
      {R"({"tags":["",null,"a","","b",null]})", {"", "", {"a", "b"}}},
      // One empty entry still says that the array had entries.
      {R"({"tags":["",null,""]})", {"", "", {""}}},
      {R"({"tags":[]})", {"", "", {}}},
      {R"({"tags":null})", {"", "", {}}},
  };
  for (const auto& c : cases) {
    Item item;
    // Text over a limit is shortened without an error. The message shows 80 bytes because some of
    // these texts run to megabytes.
    ASSERT_FALSE(DecodeRecord(c.text, BoundedFields(), item))
        << c.text.substr(0, 80);
    EXPECT_EQ(item, c.item) << c.text.substr(0, 80);
  }

  // Millions of empty entries cost nothing to keep; the types are checked
  // all the same.
  std::string many = R"({"tags":[)";
  for (int i = 0; i < 3'000'000; ++i) many += R"("",)";
  // Adds the last entry without a comma, which makes 3,000,001 entries with indexes 0 to
  // 3,000,000.
  many += R"(""]})";
  Item item;
  ASSERT_FALSE(DecodeRecord(many, BoundedFields(), item));
  EXPECT_EQ(item.tags, std::vector<std::string>{""});
  // Puts the number just before the closing "]}", at index 3,000,001. The error must give that
  // index, so dropped entries still count towards the position.
  many.insert(many.size() - 2, ",1");
  EXPECT_EQ(
      ErrorText(DecodeRecord(many, BoundedFields(), item)),
      R"(key "tags", element 3000001: expected a string or null, got a number)");
}

TEST(DecodeRecord, SyntaxErrorsWinOverTypeErrors) {
  Item item;
  // A key written twice counts with its later value, at its first place;
  // two spellings of one key are two members.
  const struct {
    // With name 1, code {} and name "a", the later name is good and the error is about code. With
    // name 2 at the end, name is wrong again and is reported first, because it keeps its place
    // ahead of code.
    std::string text, error;
    Item item = {};
  } duplicates[] = {
      {R"({"name":1,"name":"a"})", "", {"a", "", {}}},
      {R"({"tags":["a",1],"tags":["b"]})", "", {"", "", {"b"}}},
      {R"({"name":1,"code":{},"name":"a"})",
       R"(key "code": expected a string or null, got an object)"},
      {R"({"name":1,"code":{},"name":2})",
       R"(key "name": expected a string or null, got a number)"},
      {R"({"name":"a","NAME":1})",
       R"(key "NAME": expected a string or null, got a number)"},
      {R"({"name":1,"NAME":"a"})",
       R"(key "name": expected a string or null, got a number)"},
      {R"({"tags":["a",1,{}]})",
       R"(key "tags", element 1: expected a string or null, got a number)"},
  };
  for (const auto& c : duplicates) {
    Item decoded;
    EXPECT_EQ(ErrorText(DecodeRecord(c.text, ItemFields(), decoded)), c.error)
        << c.text;
    // Rows that expect an error leave `item` at its default, so the record is compared just for
    // the successful ones.
    if (c.error.empty()) {
      EXPECT_EQ(decoded, c.item) << c.text;
    }
  }
  std::vector<Item> items;
  // Element 0 is saved by its second name, so the first error is in element 1. Element 2 is wrong
  // as well, but errors are reported in the order of the text.
  EXPECT_EQ(
      ErrorText(DecodeRecordList(R"([{"name":1,"name":"a"},{"code":2},3])",
                                 ItemFields(), items)),
      R"(element 1, key "code": expected a string or null, got a number)");

  // The type error comes first, but the text is no JSON at all.
  EXPECT_EQ(ErrorText(DecodeRecord(R"({"name":1,"x":})", ItemFields(), item)),
            "invalid JSON at byte 14: syntax error");
  // Here the text is valid JSON, so the type error does come out: the first one, naming the outer
  // key and not anything nested inside its value.
  EXPECT_EQ(ErrorText(DecodeRecord(R"({"name":{"a":[1,{}]},"code":2})",
                                   ItemFields(), item)),
            R"(key "name": expected a string or null, got an object)");
}

}  // namespace
}  // namespace platform::json
