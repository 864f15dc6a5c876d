// The real binary's listening and supervision, as the system sees them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "support/http_client.hpp"
#include "support/log_lines.hpp"
#include "support/process_state.hpp"
#include "support/service.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::FreePort;
using test_support::OnPort;
using test_support::ServeWithWorkers;
using test_support::Service;
using test_support::StampedLine;

// The output of `command`, run by the shell.
std::string ShellOutput(const std::string& command) {
  std::string out;
  // Only standard output is captured. If the shell cannot be started the result is empty, the same
  // as for a command that prints nothing.
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The soft and hard open-files limits of process `pid`, as "soft hard".
std::string OpenFilesLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    // The label "Max open files" is 14 characters long; after it come the soft limit, the hard
    // limit and the unit. The limits are read as text because either can be "unlimited".
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  // Matches no expected pair, so a process that has gone fails the comparison.
  return "";
}

TEST(Prefork, ASecondInstanceOnTheSamePortStops) {
  int port = FreePort();
  Service first(OnPort(port));
  // The first instance must hold the port before the second starts, or either of them could win
  // it.
  ASSERT_TRUE(first.WaitUntilServing(port)) << first.Stderr();
  Service second(OnPort(port));
  std::optional<int> status = second.WaitForExit();
  ASSERT_TRUE(status);
  // This is a raw wait status: death by a signal would fail WIFEXITED, so only an orderly exit
  // with code 1 passes.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_TRUE(std::regex_match(
      second.Stderr(),
      StampedLine("prefork: listen tcp4 :" + std::to_string(port) +
                  ": bind: Address already in use")))
      << second.Stderr();
  EXPECT_EQ(second.Stdout(), "");  // no banner, no worker started
}

TEST(Prefork, WorkersListenWithTheSystemBacklogAndAllTheirDescriptors) {
  test_support::SavedFilesLimit limits;
  ASSERT_TRUE(limits.ok());
  const rlimit& saved = limits.saved();
  // With a hard limit of 1024 or less, there would be no room above the lowered soft limit in
  // which to see it raised.
  if (saved.rlim_max <= 1024) GTEST_SKIP() << "the hard limit is 1024";
  ASSERT_TRUE(limits.SetSoft(1024));
  int port = FreePort();
  Service s(OnPort(port));
  limits.Restore();  // only the service starts under the lowered limit
  ASSERT_TRUE(s.WaitUntilServing(port)) << s.Stderr();

  std::string all = std::to_string(saved.rlim_max);
  if (saved.rlim_max == RLIM_INFINITY) all = "unlimited";
  // The service started with a soft limit of 1024 and must have raised it to the hard one: "1024
  // 4096" becomes "4096 4096".
  EXPECT_EQ(OpenFilesLimits(s.pid()), all + " " + all);
  for (pid_t child : s.ChildPids()) {
    EXPECT_EQ(OpenFilesLimits(child), all + " " + all);
  }
  // For a listening socket, ss shows the backlog as its send queue.
  std::string somaxconn =
      test_support::ReadFile("/proc/sys/net/core/somaxconn");
  // The file ends in a newline, which would otherwise become part of the pattern below.
  somaxconn.erase(somaxconn.find_last_not_of("\n") + 1);
  std::string listener =
      ShellOutput("ss -ltnH 'sport = :" + std::to_string(port) + "'");
  // The space after the number makes it match whole: a backlog of 4096 is not found in 40960.
  EXPECT_TRUE(std::regex_search(
      listener, std::regex("LISTEN +[0-9]+ +" + somaxconn + " ")))
      << listener;
}

// The parent reaps the worker that ended; its pid may be another process's
// by the time the others are killed, so it is not signalled again.
TEST(Prefork, TheParentSignalsNoWorkerItHasReaped) {
  if (ShellOutput("command -v strace").empty()) GTEST_SKIP() << "no strace";
  int port = FreePort();
  Service s(OnPort(port, {0, 1}));
  std::vector<pid_t> children;
  // A fatal failure inside the helper returns only from the helper; this macro ends the test too,
  // before `children` is indexed.
  ASSERT_NO_FATAL_FAILURE(ServeWithWorkers(s, port, 2, &children));

  test_support::TempDir dir;
  std::string trace = (dir.path() / "trace").string();
  std::string log = (dir.path() / "log").string();
  pid_t tracer = ::fork();
  if (tracer == 0) {
    std::string pid = std::to_string(s.pid());
    // strace reports on stderr that it has attached, and the log lets the test see that. The
    // traced calls go to a file of their own through -o.
    std::freopen(log.c_str(), "w", stderr);
    ::execlp("strace", "strace", "-e", "trace=kill", "-o", trace.c_str(), "-p",
             pid.c_str(), nullptr);
    ::_exit(127);
  }
  // The worker may be killed only once strace is attached, or the parent's own kill calls could go
  // unrecorded.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (test_support::ReadFile(log).find("attached") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Checked again because the loop also ends at the deadline.
  ASSERT_NE(test_support::ReadFile(log).find("attached"), std::string::npos)
      << test_support::ReadFile(log);

  ASSERT_EQ(::kill(children[1], SIGKILL), 0);
  ASSERT_TRUE(s.WaitForExit());
  ::waitpid(tracer, nullptr, 0);
  // strace ends along with the process it traces, and it has been waited for, so the trace is
  // complete by now.
  std::string kills = test_support::ReadFile(trace);
  EXPECT_NE(kills.find("kill(" + std::to_string(children[0]) + ", SIGKILL)"),
            std::string::npos)
      << kills;
  // The comma closes the pid, so 123 is not found in "kill(1234,"; with no signal named, a kill of
  // any sort counts.
  EXPECT_EQ(kills.find("kill(" + std::to_string(children[1]) + ","),
            std::string::npos)
      << kills;
}

}  // namespace
