#include "platform/log/console.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <new>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/log/lines.hpp"
#include "platform/log/logger.hpp"
#include "support/log_lines.hpp"
#include "support/pipe.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace platform::log {
namespace {

using namespace std::chrono_literals;

using test_support::Drain;
using test_support::Pipe;
using test_support::SplitLines;
using test_support::StampedLine;

// "<writer> <seq> " and a body of the writer's letter, so a torn or mixed
// line shows.
std::string NumberedLine(int writer, int seq, size_t body) {
  return std::to_string(writer) + " " + std::to_string(seq) + " " +
         std::string(body, static_cast<char>('a' + writer)) + "\n";
}

// Every line of every writer, whole and in order; `writers` x `count`.
void ExpectNumberedLines(const std::string& text, int writers, int count) {
  std::vector<int> next(static_cast<size_t>(writers), 0);
  static const std::regex form(R"((\d+) (\d+) ([a-z]+))");
  for (const std::string& line : SplitLines(text)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line.substr(0, 80);
    int w = std::stoi(m[1]);
    ASSERT_LT(w, writers);
    ASSERT_EQ(std::stoi(m[2]), next[static_cast<size_t>(w)]++) << w;
    ASSERT_EQ(m[3].str().find_first_not_of(static_cast<char>('a' + w)),
              std::string::npos)
        << "a torn line: " << line.substr(0, 80);
  }
  for (int w = 0; w < writers; ++w)
    EXPECT_EQ(next[static_cast<size_t>(w)], count);
}

TEST(Console, GathersWholeLinesOfManyThreadsIntoFewWrites) {
  Pipe pipe;
  Drain drain(pipe.read);
  constexpr int kThreads = 4, kLines = 5000;
  uint64_t writes = 0;
  {
    Console console({{.fd = pipe.write}}, {.capacity = 64 << 20});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&console, &pipe, t] {
        for (int i = 0; i < kLines; ++i) {
          console.Write(pipe.write, NumberedLine(t, i, 10 + (i * 37) % 300));
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_TRUE(console.Flush(5s));
    writes = console.writes();
  }
  pipe.CloseWrite();
  ExpectNumberedLines(drain.Text(), kThreads, kLines);
  // About 25 lines fit one write to a pipe; one write per line is what the
  // console is there to avoid.
  EXPECT_LT(writes, kThreads * kLines / 5u);
}

// Two consoles on one pipe stand for two processes sharing standard output.
// A reader that falls behind fills the pipe; a write longer than the pipe
// takes whole would then be interleaved with the other's writes.
TEST(Console, WritersSharingAPipeNeverTearALine) {
  Pipe pipe;
  Drain drain(pipe.read, 700, 50us);
  constexpr int kLines = 3000;
  {
    Console a({{.fd = pipe.write}}, {.capacity = 64 << 20});
    Console b({{.fd = pipe.write}}, {.capacity = 64 << 20});
    std::thread ta([&a, &pipe] {
      for (int i = 0; i < kLines; ++i)
        a.Write(pipe.write, NumberedLine(0, i, 100 + i % 1500));
    });
    std::thread tb([&b, &pipe] {
      for (int i = 0; i < kLines; ++i)
        b.Write(pipe.write, NumberedLine(1, i, 100 + i % 1700));
    });
    ta.join();
    tb.join();
    EXPECT_TRUE(a.Flush(30s));
    EXPECT_TRUE(b.Flush(30s));
  }
  pipe.CloseWrite();
  ExpectNumberedLines(drain.Text(), 2, kLines);
}

// Two descriptors of one pipe stand for standard output and standard error
// after 2>&1. Lines held together (a product's) go out in their order and
// together, whichever descriptor each is for, among the lines that other
// threads log meanwhile on both.
TEST(Console, LinesOfBothDescriptorsReadInTheOrderTheyWereLogged) {
  Pipe pipe;
  const int err_fd = ::dup(pipe.write);
  ASSERT_GE(err_fd, 0);
  Drain drain(pipe.read);
  constexpr int kHolders = 4, kHeld = 2000, kSingles = 8000;
  {
    Console console({{.fd = pipe.write}, {.fd = err_fd}},
                    {.capacity = 64 << 10});
    LineWriter out(pipe.write), err(err_fd);
    out.Attach(&console);
    err.Attach(&console);
    std::vector<std::thread> threads;
    for (int t = 0; t < kHolders; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kHeld; ++i) {
          Lines held;
          for (int k = 0; k < 4; ++k) {
            held.Write(k % 2 == 0 ? out : err,
                       fmt::format("held {} {} {} {}\n", t, i, k,
                                   std::string(10 + (i * 37) % 700, 'x')));
          }
          held.WriteOut();
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < kSingles; ++i) {
        (void)(i % 2 == 0 ? out : err).Write(fmt::format("single {}\n", i));
      }
    });
    for (auto& th : threads) th.join();
    EXPECT_TRUE(console.Flush(30s));
  }
  ::close(err_fd);
  pipe.CloseWrite();

  static const std::regex held(R"(held (\d+) (\d+) (\d) x+)");
  static const std::regex single(R"(single (\d+))");
  std::vector<int> next_held(kHolders, 0);
  int next_single = 0;
  const std::vector<std::string> lines = SplitLines(drain.Text());
  for (size_t at = 0; at < lines.size(); ++at) {
    std::smatch m;
    if (std::regex_match(lines[at], m, single)) {
      ASSERT_EQ(std::stoi(m[1]), next_single++);
      continue;
    }
    ASSERT_TRUE(std::regex_match(lines[at], m, held)) << lines[at];
    const int t = std::stoi(m[1]);
    ASSERT_EQ(std::stoi(m[2]), next_held[t]++) << lines[at];
    // The rest of the held lines follow at once, in order.
    for (int k = 0; k < 4; ++k) {
      ASSERT_LT(at + k, lines.size());
      ASSERT_TRUE(lines[at + k].starts_with(
          fmt::format("held {} {} {} ", t, next_held[t] - 1, k)))
          << "where " << k << " of " << lines[at]
          << " belongs: " << lines[at + k].substr(0, 40);
    }
    at += 3;
  }
  EXPECT_EQ(next_single, kSingles);
  for (int t = 0; t < kHolders; ++t) EXPECT_EQ(next_held[t], kHeld);
}

// What the console's thread throws (memory that runs out as it reports a
// failing descriptor, here) is logged, and the console goes on writing
// its other descriptors and later lines.
TEST(Console, ItsThreadLogsWhatItThrowsAndGoesOn) {
  ::signal(SIGPIPE, SIG_IGN);
  Pipe broken;
  broken.CloseRead();
  Pipe working;
  Drain drain(working.read);
  test_support::StderrCapture err;
  {
    Console console(
        {{.fd = broken.write,
          .on_failure = [](const Error&) { throw std::bad_alloc(); }},
         {.fd = working.write}},
        {});
    const SinkEntry both[] = {{broken.write, "lost\n"},
                              {working.write, "kept\n"}};
    console.Write(both);
    ASSERT_TRUE(console.Flush(5s));
    console.Write(working.write, "later\n");
    ASSERT_TRUE(console.Flush(5s));
  }
  working.CloseWrite();
  EXPECT_EQ(drain.Text(), "kept\nlater\n");
  EXPECT_EQ(
      err.Lines(),
      (std::vector<std::string>{"console thread: std::bad_alloc; going on"}));
}

TEST(BackgroundThread, LogsWhatItsWorkThrowsAndCallsItAgain) {
  // Its owner's work, as the request log's clock has it: it throws once,
  // then waits to be stopped.
  struct Owner {
    std::atomic<int> calls{0};
    void Work() {
      if (++calls == 1) throw std::runtime_error("no clock\x1b[2J");
      std::unique_lock lock(thread.mutex());
      thread.wake().wait(lock, [this] { return thread.stopping(); });
    }
    BackgroundThread thread{"clock", [this] { Work(); }};
  };
  test_support::StderrCapture err;
  int calls = 0;
  {
    Owner owner;
    for (int i = 0; i < 500 && owner.calls < 2; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    calls = owner.calls;
  }
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(err.Lines(),
            (std::vector<std::string>{"clock: no clock\\x1b[2J; going on"}));
}

TEST(Console, WaitsOnAStalledPipeOnlyUntilItIsStuckAndSaysWhatItDropped) {
  Pipe pipe;
  constexpr int kLines = 20000;
  Console console(
      {{.fd = pipe.write,
        .drop_notice = [](uint64_t n) { return DropNoticeText(n) + "\n"; }}},
      {.capacity = 64 << 10, .stuck_after = 100ms});
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; ++i) {
    console.Write(pipe.write, NumberedLine(0, i, 90));
  }
  // Nobody reads the pipe: writing waited for it once, until the write
  // counted as stuck, and never again.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(console.Flush(50ms));

  Drain drain(pipe.read);
  ASSERT_TRUE(console.Flush(5s));
  console.Write(pipe.write, "after\n");
  ASSERT_TRUE(console.Flush(5s));
  pipe.CloseWrite();
  std::vector<std::string> lines = SplitLines(drain.Text());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "after");
  lines.back() = "0 " + std::to_string(kLines) + " ";  // where the count ends
  // Each notice stands exactly for the lines missing where it stands.
  static const std::regex notice(
      R"((\d+) console lines dropped: the console is not keeping up)");
  static const std::regex numbered(R"(0 (\d+) a*)");
  int expected = 0, notices = 0;
  uint64_t announced = 0;
  for (const std::string& line : lines) {
    std::smatch m;
    if (std::regex_match(line, m, notice)) {
      ++notices;
      announced = std::stoull(m[1]);
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, m, numbered)) << line;
    int seq = std::stoi(m[1]);
    EXPECT_EQ(static_cast<uint64_t>(seq - expected), announced) << line;
    EXPECT_TRUE(seq == kLines || line + "\n" == NumberedLine(0, seq, 90));
    announced = 0;
    expected = seq + 1;
  }
  EXPECT_GE(notices, 1);
  EXPECT_GT(lines.size(), 100u);  // the pipe and the buffer were filled first
}

// A console that is merely behind loses nothing: a file written faster than
// the writer can keep up with, and a pipe whose reader is slow, get every
// line, and no notice.
TEST(Console, ABusyConsoleMakesItsWritersWaitAndLosesNothing) {
  constexpr int kThreads = 4, kLines = 3000;
  auto write_all = [](Console& console, int fd) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&console, fd, t] {
        for (int i = 0; i < kLines; ++i) {
          console.Write(fd, NumberedLine(t, i, 200 + (i * 37) % 800));
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_TRUE(console.Flush(30s));
  };

  test_support::TempDir dir;
  const std::filesystem::path file = dir.path() / "out.txt";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  {
    Console console({{.fd = fd}}, {.capacity = 64 << 10});
    write_all(console, fd);
  }
  ::close(fd);
  ExpectNumberedLines(test_support::ReadFile(file), kThreads, kLines);

  Pipe pipe;
  Drain drain(pipe.read, 4096, 200us);
  {
    Console console({{.fd = pipe.write}},
                    {.capacity = 64 << 10, .stuck_after = 200ms});
    write_all(console, pipe.write);
  }
  pipe.CloseWrite();
  ExpectNumberedLines(drain.Text(), kThreads, kLines);
}

// An import's summary is queued even while nobody reads: it is there
// when the reader comes back, among the lines that were dropped.
TEST(Console, AnEntryKeptAlwaysIsNeverDropped) {
  Pipe pipe;
  Console console(
      {{.fd = pipe.write,
        .drop_notice = [](uint64_t n) { return DropNoticeText(n) + "\n"; }}},
      {.capacity = 16 << 10, .stuck_after = 50ms});
  for (int i = 0; i < 5000; ++i) {
    console.Write(pipe.write, NumberedLine(0, i, 90));
  }
  console.Write(pipe.write, "import: summary\n", Keep::kAlways);
  for (int i = 5000; i < 10000; ++i) {
    console.Write(pipe.write, NumberedLine(0, i, 90));
  }
  Drain drain(pipe.read);
  ASSERT_TRUE(console.Flush(5s));
  pipe.CloseWrite();
  const std::vector<std::string> lines = SplitLines(drain.Text());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "import: summary"),
            lines.end());
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& line) {
                           return line.ends_with(
                               "console lines dropped: the console is not "
                               "keeping up");
                         }),
            lines.end());
}

TEST(Console, ReportsAFailingDescriptorOnceNotPerLine) {
  ::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  pipe.CloseRead();
  std::vector<std::string> failures;
  {
    Console console({{.fd = pipe.write, .on_failure = [&](const Error& err) {
                        failures.push_back(err.ToString());
                      }}});
    for (int i = 0; i < 1000; ++i) {
      console.Write(pipe.write, "line\n");
      if (i % 100 == 0) {
        EXPECT_TRUE(console.Flush(5s));
      }
    }
  }
  EXPECT_EQ(failures, std::vector<std::string>{"write: Broken pipe"});
}

TEST(Console, LinesAreOutWithinMilliseconds) {
  Pipe pipe;
  Console console({{.fd = pipe.write}}, {});
  std::vector<std::chrono::steady_clock::duration> took;
  for (int i = 0; i < 11; ++i) {
    // Idle first, so the writer has gone to sleep.
    std::this_thread::sleep_for(20ms);
    auto start = std::chrono::steady_clock::now();
    console.Write(pipe.write, "x\n");
    pollfd p{pipe.read, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    took.push_back(std::chrono::steady_clock::now() - start);
    char buf[8];
    ASSERT_EQ(::read(pipe.read, buf, sizeof buf), 2);
  }
  // The median: a writer that waited to gather lines would be late every
  // time, while a loaded machine delays a few of them.
  std::nth_element(took.begin(), took.begin() + 5, took.end());
  EXPECT_LT(took[5], 20ms);
}

struct ChildOutput {
  int status = -1;
  std::string out, err;
};

// Runs `body` in a child whose standard output and standard error go to
// files (standard output: into a pipe whose reader is gone, when `broken`).
ChildOutput RunChild(bool broken, const std::function<void()>& body) {
  test_support::TempDir dir;
  std::filesystem::path out = dir.path() / "out", err = dir.path() / "err";
  // What the test program has buffered would otherwise go out a second
  // time, from the child's exit, into the child's standard output.
  std::cout.flush();
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (broken) {
      int fds[2];
      if (::pipe(fds) != 0) ::_exit(100);
      ::close(fds[0]);
      o = fds[1];
    }
    if (::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(100);
    ::signal(SIGPIPE, SIG_IGN);
    body();
    ::_exit(99);
  }
  ChildOutput r;
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    r.status = WEXITSTATUS(status);
  }
  r.out = test_support::ReadFile(out);
  r.err = test_support::ReadFile(err);
  return r;
}

void LogLines() {
  StartConsole();
  for (int i = 0; i < 2000; ++i) PrintLine("line " + std::to_string(i));
  Log("the end");
}

TEST(StartConsole, EverythingIsOutBeforeTheProcessEnds) {
  const struct {
    const char* name;
    std::function<void()> end;
    int status;
  } cases[] = {
      {"exit", [] { std::exit(2); }, 2},
      {"flush, then _exit",
       [] {
         FlushConsole();
         ::_exit(1);
       },
       1},
  };
  for (const auto& c : cases) {
    ChildOutput r = RunChild(false, [&] {
      LogLines();
      c.end();
    });
    EXPECT_EQ(r.status, c.status) << c.name;
    std::vector<std::string> lines = SplitLines(r.out);
    ASSERT_EQ(lines.size(), 2000u) << c.name;
    for (int i = 0; i < 2000; ++i) {
      ASSERT_EQ(lines[static_cast<size_t>(i)], "line " + std::to_string(i))
          << c.name;
    }
    EXPECT_TRUE(std::regex_match(r.err, StampedLine("the end")))
        << c.name << ": " << r.err;
  }
}

TEST(StartConsole, ABrokenStandardOutputIsReportedOnceOnStandardError) {
  ChildOutput r = RunChild(true, [] {
    StartConsole();
    for (int i = 0; i < 200; ++i) {
      PrintLine("line");
      std::this_thread::sleep_for(100us);
    }
    std::exit(0);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(
      r.err, StampedLine("Failed to write to log, write: Broken pipe")))
      << r.err;
}

}  // namespace
}  // namespace platform::log
