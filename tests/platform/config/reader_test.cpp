/*
 * Checks how ReadTable() turns one table of a TOML file into typed variables, and what it leaves
 * alone when it refuses. Each test puts a text or a path before it and compares the bound members
 * of a Settings value, or the exact error text, with what is expected. Most go through the
 * fixture's Read(), which writes the text to a temporary file and reads table "mysql" from it. The
 * settings keep their values from one read to the next within a test, so a test that needs a fresh
 * start assigns a new Settings first.
 */
#include "platform/config/reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>

#include "support/temp_dir.hpp"

namespace platform::config {
namespace {

// No text in these tests gives this number to a key, so finding it means that the member was not
// written.
constexpr std::int64_t kUntouched = -777;

// The database settings as the service reads them, each member starting
// from a marker value so that a test sees which ones were filled.
struct Settings {
  std::string host = "untouched";
  std::int64_t port = kUntouched;
  std::string user = "untouched";
  std::string password = "untouched";
  std::string name = "untouched";
  std::int64_t max_idle_conns = kUntouched;
  std::int64_t max_open_conns = kUntouched;
  std::int64_t conn_max_lifetime = kUntouched;
  std::int64_t conn_max_idle_time = kUntouched;

  // The bindings point at the members of this very object, so it has to outlive them and stay
  // where it is. Assigning a new Settings() to it keeps the addresses. The array size must match
  // the list: with fewer entries the rest would be empty bindings. kCount differs from
  // kWholeNumber in refusing text.
  std::array<Binding, 9> Bindings() {
    return {{
        {"host", Kind::kText, &host},
        {"port", Kind::kWholeNumber, &port},
        {"user", Kind::kText, &user},
        {"password", Kind::kText, &password},
        {"name", Kind::kText, &name},
        {"max_idle_conns", Kind::kWholeNumber, &max_idle_conns},
        {"max_open_conns", Kind::kWholeNumber, &max_open_conns},
        {"conn_max_lifetime", Kind::kCount, &conn_max_lifetime},
        {"conn_max_idle_time", Kind::kCount, &conn_max_idle_time},
    }};
  }
};

class ReadTableTest : public ::testing::Test {
 protected:
  // Writes `toml` to a fresh file and reads table "mysql" from it.
  Error Read(const std::string& toml) {
    std::filesystem::path file = dir_.path() / "config.toml";
    dir_.WriteFile("config.toml", toml);
    auto bindings = settings_.Bindings();
    return ReadTable(file, "mysql", bindings);
  }

  test_support::TempDir dir_;
  Settings settings_;
};

TEST_F(ReadTableTest, ConvertsScalarsLeniently) {
  // The limits matter most for floats. -9223372036854775808.0 is exactly the minimum and is
  // accepted. 9223372036854775807.0 cannot be held by a double and becomes 9223372036854775808,
  // one more than the maximum, so it is refused and the error prints the rounded number.
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Each case is one line of [mysql]; `want` is a text, a number or, when
  // the line must be refused, the whole error text.
  struct Case {
    // The key has to be followed by a space, because the loop below cuts the key name off at the
    // first one.
    const char* line;
    std::variant<std::string, std::int64_t> want;
    bool fails = false;
  };
  // Text keys take numbers as plain decimals without an exponent, so 1e20 becomes a 1 with twenty
  // zeros. Whole-number keys cut fractions towards zero: 10.9 gives 10 and -0.5 gives 0. Quoted
  // numbers may have a sign and a base prefix, and a leading zero means octal: "017" is 1 * 8 + 7
  // = 15, while "08" is refused because 8 is no octal digit. Empty text counts as 0, but a sign or
  // prefix without digits is an error.
  const Case cases[] = {
      // Text keys.
      {R"(password = "s3cret")", "s3cret"},
      {R"(password = '')", ""},
      {"password = 123456", "123456"},
      {"password = -12", "-12"},
      {"password = 0x1F", "31"},
      {"password = 10.9", "10.9"},
      {"password = 10.0", "10"},
      {"password = 1e20", "100000000000000000000"},
      {"password = 1.5e-7", "0.00000015"},
      {"password = true", "1"},
      {"password = false", "0"},
      {"password = nan",
       "mysql.password must be text, a number or true/false, got a float "
       "that is not a finite number",
       true},
      {"password = -inf",
       "mysql.password must be text, a number or true/false, got a float "
       "that is not a finite number",
       true},
      {"password = 1979-05-27T07:32:00Z",
       "mysql.password must be text, a number or true/false, got a date-time",
       true},
      {"password = 1979-05-27",
       "mysql.password must be text, a number or true/false, got a date", true},
      {"password = 07:32:00",
       "mysql.password must be text, a number or true/false, got a time", true},
      {"password = [1, 2]",
       "mysql.password must be text, a number or true/false, got an array",
       true},
      {"password = { a = 1 }",
       "mysql.password must be text, a number or true/false, got a table",
       true},

      // Whole-number keys.
      {"port = 3306", 3306},
      {"port = 10.9", 10},
      {"port = -10.9", -10},
      {"port = -0.5", 0},
      {"port = -9223372036854775808.0", kMin},
      {"port = true", 1},
      {"port = false", 0},
      {R"(port = "3306")", 3306},
      {R"(port = "+42")", 42},
      {R"(port = "-42")", -42},
      {R"(port = "0x1F")", 31},
      {R"(port = "-0X10")", -16},
      {R"(port = "017")", 15},
      {R"(port = "0o17")", 15},
      {R"(port = "0b101")", 5},
      {R"(port = "0")", 0},
      {R"(port = "")", 0},
      {R"(port = "9223372036854775807")", kMax},
      {R"(port = "-9223372036854775808")", kMin},
      {R"(port = "-0x8000000000000000")", kMin},
      {R"(port = "9223372036854775808")",
       R"(mysql.port must be a whole number in the 64-bit range, got text "9223372036854775808")",
       true},
      {R"(port = "0x1ffffffffffffffff")",
       R"(mysql.port must be a whole number in the 64-bit range, got text "0x1ffffffffffffffff")",
       true},
      {R"(port = "abc")",
       R"(mysql.port must be a whole number, got text "abc")", true},
      {R"(port = "12abc")",
       R"(mysql.port must be a whole number, got text "12abc")", true},
      {R"(port = "1.5")",
       R"(mysql.port must be a whole number, got text "1.5")", true},
      {R"(port = " 1")", R"(mysql.port must be a whole number, got text " 1")",
       true},
      {R"(port = "08")", R"(mysql.port must be a whole number, got text "08")",
       true},
      {R"(port = "0x")", R"(mysql.port must be a whole number, got text "0x")",
       true},
      {R"(port = "-")", R"(mysql.port must be a whole number, got text "-")",
       true},
      {R"(port = "--1")",
       R"(mysql.port must be a whole number, got text "--1")", true},
      {R"(port = "0x-1")",
       R"(mysql.port must be a whole number, got text "0x-1")", true},
      {R"(port = "a\"b\n\u0001")",
       R"(mysql.port must be a whole number, got text "a\"b\n\x01")", true},
      {"port = nan", "mysql.port must be a whole number, got nan", true},
      {"port = -inf", "mysql.port must be a whole number, got -inf", true},
      {"port = 9.3e18",
       "mysql.port must be a whole number in the 64-bit range, got 9.3e+18",
       true},
      {"port = 9223372036854775807.0",
       "mysql.port must be a whole number in the 64-bit range, got "
       "9223372036854775808",
       true},
      {"port = 1979-05-27T07:32:00",
       "mysql.port must be a whole number, got a date-time", true},
      {"port = [3306]", "mysql.port must be a whole number, got an array",
       true},

      // Counts take numbers like whole-number keys, but no text.
      {"conn_max_lifetime = 1", 1},
      {"conn_max_lifetime = 1.9", 1},
      {"conn_max_lifetime = true", 1},
      {R"(conn_max_lifetime = "2h")",
       R"(mysql.conn_max_lifetime must be a whole number, got text "2h")",
       true},
      {R"(conn_max_idle_time = "10")",
       R"(mysql.conn_max_idle_time must be a whole number, got text "10")",
       true},
  };
  for (const Case& c : cases) {
    // Adds the TOML line to any failure message, since all cases share the same checks.
    SCOPED_TRACE(c.line);
    // Starts from the markers again, so a value left by an earlier case cannot pass for the result
    // of this one.
    settings_ = Settings();
    Error err = Read(std::string("[mysql]\n") + c.line + "\n");
    if (c.fails) {
      EXPECT_EQ(err.ToString(), std::get<std::string>(c.want));
      continue;
    }
    ASSERT_FALSE(err) << err.ToString();
    // Copies the characters before the first space: for "port = 3306" that is the first 4, "port".
    std::string key(c.line, std::string_view(c.line).find(' '));
    if (key == "password") {
      EXPECT_EQ(settings_.password, std::get<std::string>(c.want));
    } else if (key == "port") {
      EXPECT_EQ(settings_.port, std::get<std::int64_t>(c.want));
    } else {
      // Only conn_max_lifetime gets this far, as the one conn_max_idle_time case expects an error.
      // A succeeding case for a further key needs its own branch.
      EXPECT_EQ(settings_.conn_max_lifetime, std::get<std::int64_t>(c.want));
    }
  }
}

TEST_F(ReadTableTest, MatchesTableAndKeysIgnoringCaseAndSkipsTheRest) {
  // The [other] table has a port and a password that would be refused if they were read, and
  // [MySQL] holds unknown keys with a date and a nested table. Success shows that none of these is
  // converted.
  ASSERT_FALSE(Read(R"(
title = "catalog"
when = 1979-05-27T07:32:00Z

[other]
port = "not a number"
password = [1, 2]

[MySQL]
Host = "127.0.0.1"
PORT = "3306"
User = "shop"
passWord = 20240101
NAME = "catalog"
Max_Open_Conns = 10.9
comment = "unknown keys of any type are ignored"
opened = 1979-05-27
nested = { a = [1, 2] }
)"));
  EXPECT_EQ(settings_.host, "127.0.0.1");
  EXPECT_EQ(settings_.port, 3306);
  EXPECT_EQ(settings_.user, "shop");
  // The file gives this password as a bare number, which a text key turns into its digits.
  EXPECT_EQ(settings_.password, "20240101");
  EXPECT_EQ(settings_.name, "catalog");
  EXPECT_EQ(settings_.max_open_conns, 10);
  // Keys the file leaves out keep what the caller had.
  EXPECT_EQ(settings_.max_idle_conns, kUntouched);
  EXPECT_EQ(settings_.conn_max_lifetime, kUntouched);
  EXPECT_EQ(settings_.conn_max_idle_time, kUntouched);
}

TEST_F(ReadTableTest, DottedAndInlineTablesCount) {
  // Dotted keys create the table without a [MySQL] header, and the table name is matched ignoring
  // case here too.
  ASSERT_FALSE(Read("MySQL.Port = 3307\nMySQL.host = 'db'\n"));
  EXPECT_EQ(settings_.port, 3307);
  EXPECT_EQ(settings_.host, "db");

  settings_ = Settings();
  ASSERT_FALSE(Read("MYSQL = { user = 'shop', max_idle_conns = 4 }\n"));
  EXPECT_EQ(settings_.user, "shop");
  EXPECT_EQ(settings_.max_idle_conns, 4);
}

TEST_F(ReadTableTest, WithoutTheTableNothingIsFilled) {
  // A missing table is no error, so the caller's defaults stay in force. The [mysql_old] text
  // shows that the whole name has to match, not just its beginning.
  const char* files[] = {"", "# only a comment\n", "[other]\nhost = 'x'\n",
                         "[mysql_old]\nhost = 'x'\n"};
  for (const char* file : files) {
    SCOPED_TRACE(file);
    ASSERT_FALSE(Read(file));
    EXPECT_EQ(settings_.host, "untouched");
    EXPECT_EQ(settings_.port, kUntouched);
  }
}

TEST_F(ReadTableTest, RefusesNamesGivenTwiceAndTablesThatAreNot) {
  const struct {
    const char* file;
    // The whole message is compared, including the order of the two spellings: the one with
    // capitals comes first even where the file has it second, as with [mysql] followed by [MySQL].
    const char* error;
  } cases[] = {
      {"[mysql]\nport = 1\n[MySQL]\nport = 2\n",
       R"(table "mysql" is given twice, as "MySQL" and "mysql" (names are matched ignoring case))"},
      {"Mysql.port = 1\n[mysql]\nhost = 'x'\n",
       R"(table "mysql" is given twice, as "Mysql" and "mysql" (names are matched ignoring case))"},
      {"[mysql]\nport = 1\nPort = 2\n",
       R"(key "mysql.port" is given twice, as "Port" and "port" (names are matched ignoring case))"},
      {"mysql = 5\n", "mysql must be a table, got an integer"},
      {"[[mysql]]\nport = 1\n", "mysql must be a table, got an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(Read(c.file).ToString(), c.error);
    // The port values in these texts are good by themselves, yet none may be stored once a name is
    // ambiguous.
    EXPECT_EQ(settings_.port, kUntouched);
  }
  // Keys no binding names may repeat in any spelling.
  ASSERT_FALSE(Read("[mysql]\nport = 1\nNote = 'a'\nnote = 'b'\n"));
  // Note and note differ only in case but belong to no binding, so the read succeeds and still
  // fills port.
  EXPECT_EQ(settings_.port, 1);
}

TEST_F(ReadTableTest, AFailedReadChangesNothing) {
  // host and user are valid and stand before the bad port. They must keep their markers all the
  // same, so a reader that stored each value as it went along would fail here.
  Error err = Read("[mysql]\nhost = 'db'\nuser = 'shop'\nport = 'x'\n");
  EXPECT_EQ(err.ToString(),
            R"(mysql.port must be a whole number, got text "x")");
  EXPECT_EQ(settings_.host, "untouched");
  EXPECT_EQ(settings_.user, "untouched");
}

TEST_F(ReadTableTest, NamesTheFileItCannotRead) {
  // The path is printed as given, "./" and all.
  std::filesystem::path missing = dir_.path() / "." / "config.toml";
  auto bindings = settings_.Bindings();
  // The directory exists but this test writes no file into it, so opening is the step that fails.
  EXPECT_EQ(ReadTable(missing, "mysql", bindings).ToString(),
            "open " + missing.string() + ": no such file or directory");
  // Given the directory itself, the failure is reported as a "read" rather than an "open", which
  // tells the two mistakes apart.
  EXPECT_EQ(ReadTable(dir_.path(), "mysql", bindings).ToString(),
            "read " + dir_.path().string() + ": is a directory");
}

TEST_F(ReadTableTest, ReportsWhereTheFileIsNotToml) {
  Error err = Read("[mysql]\nport = \nhost = 'x'\n");
  ASSERT_TRUE(err);
  // The error has two layers: message() is the outer text alone, and ToString() adds the parser's
  // error from cause() after a colon.
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.message(), "While parsing config");
  const std::string prefix = "While parsing config: toml: line 2, column 8: ";
  // Only the part up to the position is fixed. What follows is the parser's wording, which just
  // has to be there.
  EXPECT_EQ(err.ToString().substr(0, prefix.size()), prefix);
  EXPECT_GT(err.ToString().size(), prefix.size());
  EXPECT_EQ(settings_.host, "untouched");
}

TEST_F(ReadTableTest, ParseErrorsDoNotQuoteABareValue) {
  // A password written without quotes that happens to look like a huge
  // number must not come back in the error text.
  Error err = Read("[mysql]\npassword = 918273645546372819283746\n");
  // The number has 24 digits, while the largest 64-bit integer has 19, so parsing itself fails
  // before any binding is looked at.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ToString().find("918273645546372819283746"), std::string::npos)
      << err.ToString();
  // The place is still reported, so the line can be found without its value being shown. The
  // column is left open on purpose in this check.
  EXPECT_NE(err.ToString().find("line 2, column "), std::string::npos)
      << err.ToString();
}

}  // namespace
}  // namespace platform::config
