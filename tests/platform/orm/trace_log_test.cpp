/*
 * Compares the exact bytes that the trace logger writes, colour codes included, with text put
 * together here. The tests hand a fixed call site to a logger that writes into a TraceCapture,
 * then read the capture back. Expected entries are built from the same call site through Caller
 * and wrapped by Entry, so a case spells out only its body. A capture gathers entries until it is
 * cleared, so its text must be compared before the next entry or cleared in between.
 */
#include "platform/orm/trace_log.hpp"

#include <gtest/gtest.h>

#include "support/trace_capture.hpp"

namespace platform::orm {
namespace {

using namespace std::chrono_literals;
using test_support::kTraceHeader;
using test_support::MaskElapsed;

// Holds the position of this very declaration. Passing it to every logger call gives all entries
// one call site, and since Caller reads it back, moving the line breaks no test.
const std::source_location kCaller = std::source_location::current();

std::string Caller() {
  return std::string(kCaller.file_name()) + ":" +
         std::to_string(kCaller.line());
}

std::string Entry(const std::string& body) {
  return "\r\n" + std::string(kTraceHeader) + body + "\n";
}

// The three belong together: kShown is kSql with its one placeholder replaced by the quoted value
// from kParams.
const std::string kSql = "SELECT count(*) FROM `product` WHERE `name` = ?";
const std::vector<Value> kParams = {std::string("x")};
const std::string kShown = "SELECT count(*) FROM `product` WHERE `name` = 'x'";

// The duration is rounded to three decimals of a millisecond, so 1234567ns shows as 1.235ms. Slow
// means more than one second, not exactly one. An error takes precedence: the failed two-second
// statement shows its error and no SLOW SQL mark.
TEST(TraceLog, StatementForms) {
  const struct {
    const char* name;
    std::chrono::nanoseconds elapsed;
    // Empty means the count is unknown and prints as a dash, distinct from a known count of 0.
    std::optional<std::int64_t> rows;
    const char* error;
    std::string body;
  } cases[] = {
      {"statement", 1234567ns, 1, "",
       "\33[32m" + Caller() +
           "\n\33[0m\33[33m[1.235ms] \33[34;1m[rows:1]\33[0m " + kShown},
      {"no row count", 0ns, std::nullopt, "",
       "\33[32m" + Caller() +
           "\n\33[0m\33[33m[0.000ms] \33[34;1m[rows:-]\33[0m " + kShown},
      {"exactly one second is not slow", 1s, 3, "",
       "\33[32m" + Caller() +
           "\n\33[0m\33[33m[1000.000ms] \33[34;1m[rows:3]\33[0m " + kShown},
      {"slow", 1200ms, 3, "",
       "\33[32m" + Caller() +
           " \33[33mSLOW SQL >= 1s\n\33[0m\33[31;1m[1200.000ms] "
           "\33[33m[rows:3]\33[35m " +
           kShown + "\33[0m"},
      {"failed and slow", 2s, 0, "Error 1146 (42S02): Table 'x' doesn't exist",
       "\33[31;1m" + Caller() +
           " \33[35;1mError 1146 (42S02): Table 'x' doesn't exist\n\33[0m"
           "\33[33m[2000.000ms] \33[34;1m[rows:0]\33[0m " +
           kShown},
      {"record not found is an error too", 1ms, 0, "record not found",
       "\33[31;1m" + Caller() +
           " \33[35;1mrecord not found\n\33[0m\33[33m[1.000ms] "
           "\33[34;1m[rows:0]\33[0m " +
           kShown},
  };
  for (const auto& c : cases) {
    // A new capture per case, so the text holds just that case's entry.
    test_support::TraceCapture capture;
    capture.logger()->Trace(kCaller, c.elapsed, kSql, kParams, c.rows,
                            *c.error ? Error(c.error) : Error());
    EXPECT_EQ(capture.Text(), Entry(c.body)) << c.name;
  }
}

// The three entries share one capture and must appear in call order, each with its own colours.
TEST(TraceLog, MessageForms) {
  test_support::TraceCapture capture;
  capture.logger()->Error(kCaller,
                          "failed to initialize database, got error x");
  capture.logger()->Warn(kCaller, "w");
  capture.logger()->Info(kCaller, "i");
  EXPECT_EQ(
      capture.Text(),
      Entry("\33[35m" + Caller() +
            "\n\33[0m\33[31m[error] \33[0mfailed to initialize "
            "database, got error x") +
          Entry("\33[34;1m" + Caller() + "\n\33[0m\33[35m[warn] \33[0mw") +
          Entry("\33[32m" + Caller() + "\n\33[0m\33[32m[info] \33[0mi"));
}

// Values and error texts come from the back office: their controls are
// escaped and a long value is cut, while the entry keeps its own colours
// and line ends, and the statement itself is left alone.
TEST(TraceLog, ValuesCannotForgeLinesOrFillTheConsole) {
  test_support::TraceCapture capture;
  // Mixes a line break, an escape sequence and the two UTF-8 bytes of the control character
  // U+009B. The tab is expected to pass through unescaped.
  const std::string forged = "t\r\n2026/12/21 10:00:00 FAKE\x1b[2J\xc2\x9b\tx";
  const std::string shown =
      "t\\r\\n2026/12/21 10:00:00 FAKE\\x1b[2J\\xc2\\x9b\tx";
  // The same text goes in as parameter and inside the error, as both end up in the entry.
  capture.logger()->Trace(kCaller, 1ms, kSql, {forged}, 0,
                          Error("Duplicate entry '" + forged + "'"));
  EXPECT_EQ(
      MaskElapsed(capture.Text()),
      Entry("\33[31;1m" + Caller() + " \33[35;1mDuplicate entry '" + shown +
            "'\n\33[0m\33[33m[*ms] \33[34;1m[rows:0]\33[0m " +
            "SELECT count(*) FROM `product` WHERE `name` = '" + shown + "'"));
  capture.Clear();
  capture.logger()->Warn(kCaller, forged);
  EXPECT_EQ(capture.Text(), Entry("\33[34;1m" + Caller() +
                                  "\n\33[0m\33[35m[warn] \33[0m" + shown));

  // 1 KiB of a 9 MiB title, cut before the character that crosses it.
  capture.Clear();
  // 1 + 1022 bytes put the three-byte character at bytes 1024 to 1026, across the 1024-byte limit,
  // so the cut falls after 1023 bytes and leaves no broken character.
  const std::string title =
      "a" + std::string(1022, 'x') + "测" + std::string(9 << 20, 'y');
  capture.logger()->Trace(kCaller, 1ms, kSql, {title}, 0, Error());
  EXPECT_EQ(MaskElapsed(capture.Text()),
            Entry("\33[32m" + Caller() +
                  "\n\33[0m\33[33m[*ms] \33[34;1m[rows:0]\33[0m "
                  "SELECT count(*) FROM `product` WHERE `name` = '" +
                  title.substr(0, 1023) + "'...(" +
                  std::to_string(title.size()) + " bytes)"));
  // ExplainSql gives the statement in full; the cut applies to the log entry only.
  EXPECT_EQ(ExplainSql(kSql, {title}),
            "SELECT count(*) FROM `product` WHERE `name` = '" + title + "'");
}

TEST(TraceLog, LevelsLeaveOutTheLessImportant) {
  test_support::TraceCapture capture(LogLevel::kWarn);
  capture.logger()->Trace(kCaller, 1ms, kSql, kParams, 1, Error());
  capture.logger()->Info(kCaller, "i");
  EXPECT_EQ(capture.Text(), "");
  // At the same level a slow statement still gets through, as it counts as a warning.
  capture.logger()->Trace(kCaller, 2s, kSql, kParams, 1, Error());
  EXPECT_NE(capture.Text().find("SLOW SQL"), std::string::npos);

  // The silent level drops even failed statements and error messages.
  test_support::TraceCapture silent(LogLevel::kSilent);
  silent.logger()->Trace(kCaller, 1ms, kSql, kParams, 1, Error("e"));
  silent.logger()->Error(kCaller, "e");
  EXPECT_EQ(silent.Text(), "");
}

}  // namespace
}  // namespace platform::orm
