/*
 * Tests the .env reader in two layers. Parse turns text into a list of assignments, expanding
 * references to earlier keys as it goes, and reports the first problem with its line number. Load
 * reads a file, parses it and puts the result into the process environment, where variables that
 * already exist are kept.
 */
#include "platform/dotenv/dotenv.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/temp_dir.hpp"

namespace platform::dotenv {
namespace {

// "K=V" pairs of the last assignment of each key, in file order of first use.
std::string Render(const Assignments& a) {
  // Prints every entry of the list in order, so a key assigned twice shows up twice: "B=$B",
  // "A=x", "B=${A}$B" give [B=][A=x][B=x].
  std::string out;
  for (const auto& [k, v] : a) out += "[" + k + "=" + v + "]";
  return out;
}

TEST(DotenvParse, Syntax) {
  // Double quotes turn \n and \r into control characters and drop the backslash before other
  // characters, so \t gives a plain t; single quotes keep everything as written. A reference to a
  // key not set earlier expands to nothing, while $a, a lone $ and an unclosed ${A stay as text.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"PORT=8081 # the port", "[PORT=8081]"},
      {"PORT=8081", "[PORT=8081]"},
      {"export PORT=8081\n", "[PORT=8081]"},
      {"export\tPORT = 8081", "[PORT=8081]"},
      {"PORT: 8081", "[PORT=8081]"},
      {"  KEY  =  value with spaces  ", "[KEY=value with spaces]"},
      {"A=1\r\nB=2\r\n", "[A=1][B=2]"},
      {"\n\n# comment\n   # indented comment\nA=1\n\n", "[A=1]"},
      {"a.b_C9=x", "[a.b_C9=x]"},
      {"export=1", "[export=1]"},
      {"EMPTY=", "[EMPTY=]"},
      {"EMPTY=   \nB=2", "[EMPTY=][B=2]"},
      // Only "#" after white space starts a comment, and the last one counts.
      {"URL=http://x/#frag", "[URL=http://x/#frag]"},
      {"V=a # b # c", "[V=a # b]"},
      {"V=#x", "[V=#x]"},
      {"V= # only a comment", "[V=]"},
      // Quotes.
      {R"(D="a\nb")", "[D=a\nb]"},
      {R"(S='a\nb')", R"([S=a\nb])"},
      {R"(D="tab\there \"q\" \\ \r")", "[D=tabthere \"q\" \\ \r]"},
      {"D=\"two\nlines\"", "[D=two\nlines]"},
      {"D=\"x\"#c", "[D=x]"},
      {"D=\"x\" # comment\nE=1", "[D=x][E=1]"},
      {"D=\"  kept  \"", "[D=  kept  ]"},
      {"S=' # not a comment'", "[S= # not a comment]"},
      // Expansion from earlier keys of the same text.
      {"A=1\nB=$A-${A}", "[A=1][B=1-1]"},
      {"A=1\nB=\"$A\"\nC='$A'", "[A=1][B=1][C=$A]"},
      {"B=$UNDEFINED_IN_FILE.", "[B=.]"},
      {"A=1\nB=\\$A", "[A=1][B=$A]"},
      {"A=1\nB=\"\\$A\"", "[A=1][B=$A]"},
      {"A=1\nB=$a and $ and ${A", "[A=1][B=$a and $ and ${A]"},
      {"B=$B\nA=x\nB=${A}$B", "[B=][A=x][B=x]"},
  };
  for (const auto& c : cases) {
    Assignments got;
    Error err = Parse(c.text, got);
    EXPECT_FALSE(err) << c.text << ": " << err.ToString();
    EXPECT_EQ(Render(got), c.want) << c.text;
  }
}

TEST(DotenvParse, Errors) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"JUSTAKEY", "line 1: no '=' or ':' after the key"},
      {"A=1\nB C=2", "line 2: unexpected character ' ' in key"},
      {"K-EY=1", "line 1: unexpected character '-' in key"},
      {"=value", "line 1: empty key"},
      {"A=1\nQ=\"never closed\nB=2", "line 2: unterminated quoted value of Q"},
      {"Q='x", "line 1: unterminated quoted value of Q"},
      {"S='it''s'", "line 1: unexpected text after the quoted value of S"},
      {"Q=\"ends with escaped quote\\\"",
       "line 1: unterminated quoted value of Q"},
  };
  for (const auto& c : cases) {
    Assignments got;
    EXPECT_EQ(Parse(c.text, got).ToString(), c.want) << c.text;
  }
}

TEST(DotenvParse, RefusesValuesBeyond128KiB) {
  // Each line doubles the one before: 40 lines would make a terabyte.
  std::string bomb = "A0=0123456789abcdef\n";
  for (int i = 1; i < 40; ++i) {
    bomb += "A" + std::to_string(i) + "=\"${A" + std::to_string(i - 1) +
            "}${A" + std::to_string(i - 1) + "}\"\n";
  }
  Assignments got;
  EXPECT_EQ(Parse(bomb, got).ToString(),
            "line 15: the value of A14 is longer than 128 KiB");

  // Exactly at the limit. Three such values pass in one text, so the limit holds for each value
  // and not for their sum. One byte more fails whether the value is plain, quoted or the result of
  // an expansion.
  const std::string full(128 * 1024, 'x');
  EXPECT_FALSE(Parse("A=" + full + "\nB='" + full + "'\nC=$A", got));
  EXPECT_EQ(Parse("A=" + full + "y", got).ToString(),
            "line 1: the value of A is longer than 128 KiB");
  EXPECT_EQ(Parse("A='" + full + "y'", got).ToString(),
            "line 1: the value of A is longer than 128 KiB");
  EXPECT_EQ(Parse("A=" + full + "\nB=\"$A.\"", got).ToString(),
            "line 2: the value of B is longer than 128 KiB");
}

TEST(DotenvLoad, ExistingVariablesWinAndTheLastAssignmentCounts) {
  test_support::TempDir dir;
  // The file assigns NEW twice and OLD once. Setting OLD and removing NEW beforehand fixes the
  // starting state, whatever the test process inherited.
  dir.WriteFile(".env",
                "DOTENV_TEST_NEW=first\nDOTENV_TEST_NEW=second\n"
                "DOTENV_TEST_OLD=from-file\n");
  ::setenv("DOTENV_TEST_OLD", "from-env", 1);
  ::unsetenv("DOTENV_TEST_NEW");
  // An empty Error means success, hence ASSERT_FALSE.
  ASSERT_FALSE(Load(dir.path() / ".env"));
  EXPECT_STREQ(std::getenv("DOTENV_TEST_NEW"), "second");
  EXPECT_STREQ(std::getenv("DOTENV_TEST_OLD"), "from-env");
}

TEST(DotenvLoad, ReportsMissingUnreadableAndBadFiles) {
  test_support::TempDir dir;
  EXPECT_EQ(Load(dir.path() / "missing").ToString(),
            "open " + (dir.path() / "missing").string() +
                ": No such file or directory");
  // A directory can be opened but not read, so this reaches the second step; the prefix of each
  // message tells which step failed.
  EXPECT_EQ(Load(dir.path()).ToString(),
            "read " + dir.path().string() + ": Is a directory");
  dir.WriteFile("bad.env", "A B=1\n");
  EXPECT_EQ(Load(dir.path() / "bad.env").ToString(),
            "parse " + (dir.path() / "bad.env").string() +
                ": line 1: unexpected character ' ' in key");
  dir.WriteFile("empty.env", "");
  EXPECT_FALSE(Load(dir.path() / "empty.env"));
}

}  // namespace
}  // namespace platform::dotenv
