/*
 * Checks the text form of durations with two tables of cases, one of raw nanosecond counts and one
 * of chrono literals, each row compared for an exact match.
 */
#include "platform/log/duration.hpp"

#include <gtest/gtest.h>

namespace platform::log {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(DurationText, UnitsAndDecimals) {
  // Below a minute one unit is used and trailing zeros of the decimals are cut, so 21'040 ns gives
  // 21.04µs. From a minute up the units are joined and zero ones are kept: 3600 s gives 1h0m0s.
  const struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1µs"},
      {21'042, "21.042µs"},
      {21'040, "21.04µs"},
      {999'999, "999.999µs"},
      {1'000'000, "1ms"},
      {1'500'000, "1.5ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {2'000'000'000, "2s"},
      {1'503'207'000, "1.503207s"},
      {1'000'000'001, "1.000000001s"},
      {123'500'000'000, "2m3.5s"},
      {60'000'000'000, "1m0s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'723'000'000'000, "1h2m3s"},
      {-1'500'000, "-1.5ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurationText(nanoseconds(c.ns)), c.want) << c.ns;
  }
}

TEST(DurationText, WritesDurationsAsTheThresholdIsShown) {
  const struct {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {{1s, "1s"},        {1500ms, "1.5s"},  {200ms, "200ms"},
               {150s, "2m30s"},   {3600s, "1h0m0s"}, {0ns, "0s"},
               {1500ns, "1.5µs"}, {5ns, "5ns"},      {-2s, "-2s"}};
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.text) << c.text;
}

}  // namespace
}  // namespace platform::log
