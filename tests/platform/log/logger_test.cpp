#include "platform/log/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <exception>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/log/lines.hpp"
#include "support/log_lines.hpp"
#include "support/streams_to_file.hpp"
#include "support/temp_dir.hpp"

namespace platform::log {
namespace {

TEST(LineWriter, EntriesOfManyThreadsStayWhole) {
  test_support::TempDir dir;
  std::filesystem::path file = dir.path() / "out.txt";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  {
    LineWriter writer(fd);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&writer, t] {
        std::string line(1000, static_cast<char>('a' + t));
        line += '\n';
        for (int i = 0; i < 200; ++i) ASSERT_FALSE(writer.Write(line));
      });
    }
    for (auto& th : threads) th.join();
  }
  ::close(fd);
  std::string text = test_support::ReadFile(file);
  ASSERT_EQ(text.size(), 8u * 200u * 1001u);
  for (size_t at = 0; at < text.size(); at += 1001) {
    EXPECT_EQ(text.find_first_not_of(text[at], at), at + 1000) << at;
  }
}

TEST(LineWriter, ReportsAFailedWrite) {
  LineWriter writer(-1);
  EXPECT_EQ(writer.Write("x").ToString(), "write: Bad file descriptor");
}

// What the back office sends reaches both loggers inside their lines: it
// must not make a line of its own, nor talk to the terminal.
TEST(Log, OneMessageIsOneLineWhateverItHolds) {
  test_support::TempDir dir;
  test_support::StreamsToFile streams(dir.path() / "out.txt");
  const std::string forged =
      "Shirt\r\n2026/12/21 10:00:00 FAKE LOG LINE\x1b]0;owned\x07\t.";
  Log("商品已存在: " + forged);
  Logf("详情页请求失败: {}, URL: {}\n", "x", forged);
  PrintLine("解析商品信息失败: " + forged);
  const std::string text = streams.Text();

  const std::string shown =
      "Shirt\\r\\n2026/12/21 10:00:00 FAKE LOG LINE\\x1b]0;owned\\x07\t.";
  EXPECT_EQ(test_support::LogLines(text),
            (std::vector<std::string>{
                "商品已存在: " + shown,
                "详情页请求失败: x, URL: " + shown,
                "解析商品信息失败: " + shown,
            }));
}

// Held lines wait, on both streams and in their order, until written out,
// while lines logged elsewhere go out; lines still held when they go are
// written then, and immediate ones go out at once.
TEST(Lines, WaitOnBothStreamsUntilWrittenOut) {
  test_support::TempDir dir;
  test_support::StreamsToFile streams(dir.path() / "out.txt");
  {
    Lines held;
    held.Print("held 1");
    held.Logf("held {}", 2);
    std::thread([] { PrintLine("not held"); }).join();
    Lines moved = std::move(held);
    moved.Print("held 3");
    Lines::Immediate().Log("immediate");
    moved.WriteOut();
    PrintLine("after");
    moved.Print("held at the end");
  }
  EXPECT_EQ(
      test_support::LogLines(streams.Text()),
      (std::vector<std::string>{"not held", "immediate", "held 1", "held 2",
                                "held 3", "after", "held at the end"}));
}

// What was caught is told in one line, with what the caller does next
// when it says, whatever was thrown.
TEST(LogCaught, NamesThePlaceAndTheFailure) {
  test_support::TempDir dir;
  test_support::StreamsToFile streams(dir.path() / "out.txt");
  const std::exception_ptr boom =
      std::make_exception_ptr(std::runtime_error("bo\nom"));
  LogCaught("console thread", boom, "going on");
  LogCaught("releasing the import lock of a product failed", boom);
  LogCaught("GetData", std::make_exception_ptr(42));
  EXPECT_EQ(test_support::LogLines(streams.Text()),
            (std::vector<std::string>{
                "console thread: bo\\nom; going on",
                "releasing the import lock of a product failed: bo\\nom",
                "GetData: unknown exception",
            }));
}

TEST(DateTimeText, HasTheFixedLayout) {
  // The stamp of every process-logger line, followed there by one space.
  std::string text = DateTimeText(std::chrono::system_clock::now()) + " ";
  EXPECT_TRUE(std::regex_match(text, std::regex(test_support::kLogStamp)))
      << text;
}

}  // namespace
}  // namespace platform::log
