// The request logger's clock text, read by many threads while its own
// thread moves it on.
#include "platform/http/request_logger.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace platform::http {
namespace {

TEST(RequestLoggerClock, ReadersAlwaysSeeAWholeTimeOfDay) {
  RequestLogger logger;
  static const std::regex time_of_day(R"([0-2]\d:[0-5]\d:[0-6]\d)");
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
  std::vector<std::thread> readers;
  std::vector<std::string> last(4);
  std::vector<int> bad(4, 0);
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      std::string previous;
      while (std::chrono::steady_clock::now() < until) {
        std::string text = logger.ClockText();
        if (!std::regex_match(text, time_of_day)) ++bad[i];
        if (!previous.empty() && text < previous && previous < "23:59:59") {
          ++bad[i];  // the clock went back without passing midnight
        }
        previous = std::move(text);
      }
      last[i] = previous;
    });
  }
  for (auto& t : readers) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(bad[i], 0) << "reader " << i << ", last " << last[i];
  }
}

}  // namespace
}  // namespace platform::http
