/*
 * Checks how long to wait after a busy reply and how the number of allowed parallel requests
 * shrinks, down to one.
 */
#include "platform/crawl/politeness.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

using platform::crawl::Politeness;
using std::chrono::seconds;

// Formats in UTC with gmtime_r, as the fixed "GMT" at the end requires.
std::string HttpDate(std::time_t when) {
  char text[64];
  std::tm tm{};
  gmtime_r(&when, &tm);
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

TEST(RetryWait, ReadsSecondsAndDatesUpToThirtySeconds) {
  // Waits are capped at 30 seconds, so "120" gives 30. A past date gives 0, and text that can't be
  // read, a negative number included, gives 1.
  const struct {
    std::string text;
    seconds wait;
  } cases[] = {
      {"2", seconds(2)},
      {"0", seconds(0)},
      {"120", seconds(30)},
      {"", seconds(1)},
      {"soon", seconds(1)},
      {"-5", seconds(1)},
      {"2x", seconds(1)},
      {HttpDate(std::time(nullptr) - 60), seconds(0)},
      {HttpDate(std::time(nullptr) + 3600), seconds(30)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Politeness::RetryWait(c.text), c.wait) << c.text;
  }
  // A date a few seconds ahead waits until then (give or take the second
  // the test may cross).
  seconds soon = Politeness::RetryWait(HttpDate(std::time(nullptr) + 5));
  EXPECT_GE(soon, seconds(4));
  EXPECT_LE(soon, seconds(5));
}

TEST(Politeness, BacksOffOnlyFromBusyRepliesAndHalvesOncePerCount) {
  Politeness politeness(8);
  EXPECT_FALSE(politeness.BackOff(500, "0", 8, "https://shop.test/a"));
  EXPECT_FALSE(politeness.BackOff(404, "0", 8, "https://shop.test/a"));
  EXPECT_EQ(politeness.allowed(), 8);
  // Two requests sent under the same count halve it once.
  EXPECT_TRUE(politeness.BackOff(429, "0", 8, "https://shop.test/a"));
  // This request was sent under 8, but the count is already 4, so it doesn't halve again.
  EXPECT_TRUE(politeness.BackOff(503, "0", 8, "https://shop.test/b"));
  EXPECT_EQ(politeness.allowed(), 4);
  EXPECT_TRUE(politeness.BackOff(429, "0", 4, "https://shop.test/c"));
  EXPECT_TRUE(politeness.BackOff(429, "0", 2, "https://shop.test/d"));
  // At 1 the count stays put, yet BackOff still returns true for a busy reply.
  EXPECT_TRUE(politeness.BackOff(429, "0", 1, "https://shop.test/e"));
  EXPECT_EQ(politeness.allowed(), 1);
}

}  // namespace
