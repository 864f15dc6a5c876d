#include "util/tags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace util {
namespace {

using Tags = std::vector<std::string>;

TEST(SplitTags, CutsAtRunsOfSeparators) {
  const struct {
    std::string text;
    Tags tags;
  } cases[] = {
      {"红色 连衣裙，夏季", {"红色", "连衣裙", "夏季"}},
      {"a, b", {"a,", "b"}},
      {"a、b c", {"a、b", "c"}},
      {"，，", {}},
      {"", {}},
      {" \t\n a  \r\n b \v\f", {"a", "b"}},
      {"红色\u3000连衣裙", {"红色", "连衣裙"}},
      {"a\u00a0b\u0085c\u1680d", {"a", "b", "c", "d"}},
      {"a\u2000b\u200ac\u2028d\u2029e\u202ff\u205fg",
       {"a", "b", "c", "d", "e", "f", "g"}},
      // Not White_Space: zero-width space, BOM, Mongolian vowel separator,
      // ideographic full stop, the ASCII comma.
      {"a\u200bb\ufeffc\u180ed。e,f", {"a\u200bb\ufeffc\u180ed。e,f"}},
      {"，a，，b，", {"a", "b"}},
      // U+4E00 ends in the byte 0x80 that also ends U+2000: only the whole
      // sequence counts.
      {"\xe4\xb8\x80\xe2\x80\x80x\xe4\xb8\x80",
       {"\xe4\xb8\x80", "x\xe4\xb8\x80"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitTags(c.text), c.tags) << c.text;
}

TEST(SplitTags, KeepsUndecodableBytesInTheirKeyword) {
  const struct {
    std::string text;
    Tags tags;
  } cases[] = {
      {"a\xff b", {"a\xff", "b"}},
      {"\x80\x80 x", {"\x80\x80", "x"}},
      // An overlong form of the space and of U+00A0 are no separators.
      {"a\xc0\xa0"
       "b",
       {"a\xc0\xa0"
        "b"}},
      {"a\xe0\x82\xa0"
       "b",
       {"a\xe0\x82\xa0"
        "b"}},
      // A sequence cut short by a separator: the stray lead byte stays, the
      // separator still cuts.
      {"a\xe3\x80 b", {"a\xe3\x80", "b"}},
      // An ideographic space cut off at the end of the text.
      {"a \xe3\x80", {"a", "\xe3\x80"}},
      // An encoded surrogate.
      {"\xed\xa0\x80 x", {"\xed\xa0\x80", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitTags(c.text), c.tags);
}

TEST(SplitTags2, JoinsWithPlainCommas) {
  const struct {
    const char* text;
    const char* joined;
  } cases[] = {
      {"红色 连衣裙，夏季", "红色,连衣裙,夏季"},
      {"a, b", "a,,b"},
      {"，，", ""},
      {"", ""},
      {" \u3000 ", ""},
      {"one", "one"},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitTags2(c.text), c.joined) << c.text;
}

// Collapsing keeps the keywords, also when it runs on the pieces of a text
// as they arrive, cut anywhere, a separator's bytes included.
TEST(CollapseSeparators, KeepsTheKeywordsInFewerBytes) {
  const std::string texts[] = {
      "红色   连衣裙，，\u3000夏季  ", "  a\t\n b ", "\u3000\u3000", "\xe3\x80",
      "x\xe3 \xe3\x80\x80y",           "plain",
  };
  for (const std::string& text : texts) {
    std::string whole = text;
    CollapseSeparators(whole);
    EXPECT_EQ(SplitTags2(whole), SplitTags2(text)) << text;
    EXPECT_LE(whole.size(), text.size()) << text;
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      std::string grown = text.substr(0, cut);
      CollapseSeparators(grown);
      grown += text.substr(cut);
      CollapseSeparators(grown);
      EXPECT_EQ(grown, whole) << text << " cut at " << cut;
    }
  }
  std::string runs = "a" + std::string(1000, ' ') + "b\u3000\u3000c";
  CollapseSeparators(runs);
  EXPECT_EQ(runs, "a b c");
}

}  // namespace
}  // namespace util
