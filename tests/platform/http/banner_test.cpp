/*
 * Builds startup banners from hand-made BannerInfo values and compares the text below the logo's
 * rule byte for byte, once plain and once coloured. Both tests go from BannerText() through
 * Info(), which cuts off the logo block.
 */
#include "platform/http/banner.hpp"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

// The banner below the logo block and its rule.
std::string Info(const std::string& banner) {
  // The 51 characters skipped are the 50 dashes and their newline, so the result starts at the
  // first INFO line.
  return banner.substr(banner.find(std::string(50, '-') + "\n") + 51);
}

TEST(Banner, PlainLinesWithTenPidsToALine) {
  std::vector<pid_t> pids;
  // Twelve pids, 101 to 112: ten fill the first line and two wrap onto a second.
  for (pid_t p = 101; p <= 112; ++p) pids.push_back(p);
  BannerInfo info{
      .port = "3000", .handler_count = 3, .pid = 100, .child_pids = pids};
  std::string banner = BannerText(info, false);
  EXPECT_EQ(banner.find('\x1b'), std::string::npos);
  EXPECT_EQ(
      Info(banner),
      "INFO Server started on: \thttp://127.0.0.1:3000 (bound on host 0.0.0.0 "
      "and port 3000)\n"
      "INFO Total handlers count: \t3\n"
      "INFO Prefork: \t\t\tEnabled\n"
      "INFO PID: \t\t\t100\n"
      "INFO Total process count: \t12\n"
      "INFO Child PIDs: \t\t101, 102, 103, 104, 105, 106, 107, 108, 109, 110\n"
      "111, 112\n"
      "\n");
}

TEST(Banner, Colours) {
  BannerInfo info{
      .port = "8080", .handler_count = 3, .pid = 7, .child_pids = {8, 9}};
  std::string banner = BannerText(info, true);
  // Looked for in the whole banner, as the version stands above the rule and Info() drops it.
  EXPECT_NE(banner.find("\x1b[91mv" CATALOG_VERSION "\x1b[0m\n"),
            std::string::npos);
  EXPECT_EQ(
      Info(banner),
      "\x1b[92mINFO\x1b[0m Server started on: \t\x1b[94mhttp://127.0.0.1:8080"
      "\x1b[0m (bound on host 0.0.0.0 and port 8080)\n"
      "\x1b[92mINFO\x1b[0m Total handlers count: \t\x1b[94m3\x1b[0m\n"
      "\x1b[92mINFO\x1b[0m Prefork: \t\t\t\x1b[94mEnabled\x1b[0m\n"
      "\x1b[92mINFO\x1b[0m PID: \t\t\t\x1b[94m7\x1b[0m\n"
      "\x1b[92mINFO\x1b[0m Total process count: \t\x1b[94m2\x1b[0m\n"
      "\x1b[92mINFO\x1b[0m Child PIDs: \t\t\x1b[94m8, 9\n\x1b[0m"
      "\n\x1b[0m");
}

}  // namespace
}  // namespace platform::http
