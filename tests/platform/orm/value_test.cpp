#include "platform/orm/value.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "platform/orm/trace_log.hpp"

namespace platform::orm {
namespace {

using namespace std::chrono;

// Date-times are shown in the local zone; fix one without summer time.
class InShanghai : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// 2024-03-05 01:02:03 UTC, 09:02:03 in Shanghai.
DateTime At(milliseconds extra = milliseconds(0)) {
  return DateTime(sys_days(year(2024) / 3 / 5) + hours(1) + minutes(2) +
                  seconds(3) + extra);
}

TEST_F(InShanghai, LiteralsAreWrittenAsTheTraceLogShowsThem) {
  const struct {
    Value value;
    const char* text;
  } cases[] = {
      {std::monostate(), "NULL"},
      {true, "true"},
      {false, "false"},
      {std::int64_t{-42}, "-42"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {0.0, "0"},
      {std::string("it's"), "'it''s'"},
      {std::string(""), "''"},
      {std::string("a\\b"), "'a\\b'"},
      {DateTime(), "'0000-00-00 00:00:00'"},
      {At(), "'2024-03-05 09:02:03'"},
      {At(milliseconds(120)), "'2024-03-05 09:02:03.12'"},
      {At(milliseconds(7)), "'2024-03-05 09:02:03.007'"},
      // Below the millisecond is not shown.
      {DateTime(At().time() + microseconds(999)), "'2024-03-05 09:02:03'"},
  };
  for (const auto& c : cases) EXPECT_EQ(SqlLiteral(c.value), c.text) << c.text;
}

TEST_F(InShanghai, LocalFieldsRoundTrip) {
  LocalDateTime local = ToLocal(At(milliseconds(250)));
  EXPECT_EQ(local.year, 2024);
  EXPECT_EQ(local.hour, 9);
  EXPECT_EQ(local.microsecond, 250000);
  EXPECT_EQ(FromLocal(local), At(milliseconds(250)));
  EXPECT_TRUE(FromLocal(LocalDateTime{}).IsZero());
  EXPECT_EQ(ToUtc(At()).hour, 1);
}

TEST(DateTime, FieldsOfTheExtremeTimes) {
  // The sub-second part of the earliest time is computed without
  // overflowing; sanitized builds would stop here otherwise.
  const DateTime earliest(DateTime::TimePoint::min());
  EXPECT_EQ(ToUtc(earliest).microsecond, 224192);
  EXPECT_EQ(ToUtc(DateTime(DateTime::TimePoint::max())).microsecond, 775807);
  EXPECT_EQ(ToUtc(DateTime(DateTime::TimePoint(microseconds(-1)))).second, 59);
  EXPECT_EQ(ToUtc(DateTime(DateTime::TimePoint(microseconds(-1)))).microsecond,
            999999);
  EXPECT_NE(SqlLiteral(earliest), "");
}

TEST(DateTime, NowIsRoundedToTheMillisecond) {
  // Taken between two clock reads in one half of one millisecond, Now()
  // is the millisecond nearest to that half: the one it starts with for
  // the lower half, the next one for the upper half, which a cut to the
  // millisecond never gives. Calls are sampled until both halves were hit.
  bool lower_seen = false;
  bool upper_seen = false;
  const auto give_up = steady_clock::now() + seconds(10);
  while (!(lower_seen && upper_seen) && steady_clock::now() < give_up) {
    const auto before = system_clock::now();
    const auto now = DateTime::Now().time();
    const auto after = system_clock::now();
    const auto ms = floor<milliseconds>(before);
    if (floor<milliseconds>(after) != ms) continue;
    const bool lower = after - ms < microseconds(500);
    const bool upper = before - ms > microseconds(500);
    if (!lower && !upper) continue;
    const auto expected = lower ? ms : ms + milliseconds(1);
    ASSERT_EQ(
        now.time_since_epoch().count(),
        time_point_cast<microseconds>(expected).time_since_epoch().count())
        << (lower ? "lower" : "upper") << " half, "
        << duration_cast<nanoseconds>(before - ms).count() << " ns in";
    (lower ? lower_seen : upper_seen) = true;
  }
  EXPECT_TRUE(lower_seen);
  EXPECT_TRUE(upper_seen);
}

TEST(FromValue, ConvertsWhatTheServerSends) {
  double price = 0;
  ASSERT_FALSE(FromValue(Value(std::string("12.50")), price));
  EXPECT_EQ(price, 12.5);
  std::int32_t seq = 7;
  ASSERT_FALSE(FromValue(Value(std::monostate()), seq));
  EXPECT_EQ(seq, 0);
  bool is_main = false;
  ASSERT_FALSE(FromValue(Value(std::int64_t{1}), is_main));
  EXPECT_TRUE(is_main);
  std::uint64_t id = 0;
  ASSERT_FALSE(FromValue(Value(std::string("42")), id));
  EXPECT_EQ(id, 42u);

  EXPECT_EQ(FromValue(Value(std::int64_t{1} << 40), seq).ToString(),
            "value 1099511627776 is out of range for int32");
  EXPECT_TRUE(FromValue(Value(std::int64_t{-1}), id));
  EXPECT_TRUE(FromValue(Value(std::string("abc")), price));
  DateTime when;
  EXPECT_TRUE(FromValue(Value(std::string("x")), when));
}

TEST(ExplainSql, PutsEachValueAtItsPlaceholder) {
  EXPECT_EQ(ExplainSql("UPDATE `product` SET `thumb`=?,`updated_at`=? WHERE "
                       "`product`.`id` = ?",
                       {std::string("/a'b.jpg"), DateTime(), std::uint64_t{7}}),
            "UPDATE `product` SET `thumb`='/a''b.jpg',`updated_at`="
            "'0000-00-00 00:00:00' WHERE `product`.`id` = 7");
  // Question marks inside names and texts are not placeholders; spare
  // placeholders stay as they are.
  EXPECT_EQ(ExplainSql("SELECT `a?` FROM t WHERE b = '?' AND c = ? AND d = ?",
                       {std::int64_t{1}}),
            "SELECT `a?` FROM t WHERE b = '?' AND c = 1 AND d = ?");
}

}  // namespace
}  // namespace platform::orm
