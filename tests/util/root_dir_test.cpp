#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_dir.hpp"
#include "util/image.hpp"

// The root directory is determined once per process, so each case runs in
// a child process of its own and reports what it saw as text.
namespace util {
namespace {

namespace fs = std::filesystem;

std::string InChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string report = body();
    ssize_t n = ::write(fds[1], report.data(), report.size());
    ::_exit(n == static_cast<ssize_t>(report.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    report.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return report;
}

// Makes the working directory one that no longer exists.
bool LoseWorkingDirectory(const fs::path& dir) {
  return ::chdir(dir.c_str()) == 0 && ::rmdir(dir.c_str()) == 0;
}

TEST(GetRootDir, AFailedFirstCallIsKept) {
  test_support::TempDir temp;
  fs::path gone = temp.path() / "gone";
  fs::create_directory(gone);
  std::string report = InChild([&] {
    if (!LoseWorkingDirectory(gone)) return std::string("setup failed");
    std::string seen = getRootDir().second.ToString() + "\n";
    seen += SaveImageFromURL("http://127.0.0.1:1/a.jpg", "/media/1",
                             platform::crawl::DownloadOptions())
                .second.ToString() +
            "\n";
    // A working directory again does not help: the failure is kept.
    if (::chdir(temp.path().c_str()) != 0) return std::string("chdir failed");
    seen += SaveImageFromURL("http://127.0.0.1:1/a.jpg", "/media/1",
                             platform::crawl::DownloadOptions())
                .second.ToString() +
            "\n";
    seen += fs::exists(temp.path() / "media") ? "media made" : "nothing made";
    return seen;
  });
  EXPECT_EQ(report,
            "getcwd: No such file or directory\n"
            "获取项目根目录失败: getcwd: No such file or directory\n"
            "获取项目根目录失败: getcwd: No such file or directory\n"
            "nothing made");
}

TEST(GetRootDir, AnHttpSaveDirectoryFailsBeforeItIsAsked) {
  test_support::TempDir temp;
  fs::path gone = temp.path() / "gone";
  fs::create_directory(gone);
  std::string report = InChild([&] {
    if (!LoseWorkingDirectory(gone)) return std::string("setup failed");
    std::string seen = SaveImageFromURL("http://127.0.0.1:1/a.jpg", "http/x",
                                        platform::crawl::DownloadOptions())
                           .second.ToString() +
                       "\n";
    // Had that call asked for the root directory, its failure would stay.
    if (::chdir(temp.path().c_str()) != 0) return std::string("chdir failed");
    auto [root, err] = getRootDir();
    seen += err ? err.ToString() : root.string();
    return seen;
  });
  EXPECT_EQ(report, "保存路径有误\n" + fs::canonical(temp.path()).string());
}

}  // namespace
}  // namespace util
