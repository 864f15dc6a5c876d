#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"

namespace test_support {

// How to start the real catalog-import binary for a test.
struct ServiceOptions {
  // Written to .env in the working directory; nothing means no .env at all.
  std::optional<std::string> dotenv = "SHOP_HOST=127.0.0.1:9\n";
  // Added to (or, when the value is nothing, removed from) the environment.
  std::map<std::string, std::optional<std::string>> env;
  // CPUs the service may use: one worker each.
  std::vector<int> cpus = {0};
  // argv[0]; the binary's full path when empty.
  std::string argv0;
  // Standard output on a pseudo-terminal instead of a file.
  bool stdout_on_terminal = false;
  // Standard output on this descriptor instead of a file (the test keeps
  // it; make it close-on-exec so the service holds only its copy), or
  // closed when it is negative.
  std::optional<int> stdout_fd;
  // Standard error onto standard output, as 2>&1 gives it: Stdout() has
  // the lines of both, and Stderr() none.
  bool stderr_on_stdout = false;
  // Write config/config.toml for the test database, when one runs.
  bool database_settings = true;
  // The database named there (a ScratchDb's, say); empty: the test
  // database itself.
  std::string database;
  // The pool's open limit written there.
  int max_open_conns = 10;
  // The server those settings name, when it is not the test server (a
  // drill's own, say).
  std::optional<TestDbSettings> server;
  // More lines for table [mysql] there, such as time-outs.
  std::string mysql_extra;
  // The address space each process of the service may take (RLIMIT_AS),
  // when a test caps it.
  std::optional<std::uint64_t> address_space_bytes;
  // Runs on the working directory before the service starts: files a test
  // wants there, such as what an earlier run left behind.
  std::function<void(const TempDir&)> prepare;
  // The working directory, when it is not one of the service's own: that
  // of another Service, say, for two instances sharing media/. It must
  // outlive the service. .env, the settings and `prepare` go there as
  // they would into one of its own; standard output and standard error
  // still go to files of this service's own.
  const TempDir* work_dir = nullptr;
};

// One run of the service in a working directory of its own (or the one
// its options name), standard output and standard error captured. Killed
// (the whole process group) when the object goes.
class Service {
 public:
  explicit Service(ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t pid() const { return pid_; }
  // The working directory.
  const TempDir& dir() const { return *dir_; }

  // Waits until the banner is out and the port accepts connections.
  // Returns false (and the test should stop) when that does not happen.
  bool WaitUntilServing(
      int port, std::chrono::seconds timeout = std::chrono::seconds(20));
  // Waits for the parent to end; its wait status, or nothing on time-out.
  std::optional<int> WaitForExit(
      std::chrono::seconds timeout = std::chrono::seconds(20));

  std::string Stdout() const;
  std::string Stderr() const;
  // The worker pids the banner lists.
  std::vector<pid_t> ChildPids() const;
  // One import: GET /data on `port`. When it answers 200, waits until its
  // request log line is out too (the service writes its console from a
  // thread of its own, a few milliseconds late, both streams in the order
  // their lines were logged: so the import's summary and every line it
  // logged before are out as well), counting the imports answered so far,
  // so overlapping imports each wait for as many lines.
  HttpReply Import(int port,
                   std::chrono::seconds timeout = std::chrono::seconds(120));
  // Waits until `n` summary lines are out, and with them every line that
  // the imports logged before them on either stream.
  void WaitForSummaries(size_t n) const;
  // The imports' summary lines so far, the elapsed time written "*".
  std::vector<std::string> ImportSummaries() const;

  // Waits until `text` shows on standard output.
  bool WaitForStdout(
      const std::string& text,
      std::chrono::seconds timeout = std::chrono::seconds(20)) const;

 private:
  TempDir own_;  // standard output and error, and the working directory
                 // unless the options name another
  const TempDir* dir_ = &own_;
  // Waits until the request log holds `n` lines of GET /data answered 200.
  void WaitForImportsLogged(size_t n) const;
  size_t ImportsLogged() const;

  pid_t pid_ = -1;
  bool exited_ = false;
  std::atomic<size_t> imports_answered_{0};
  int terminal_ = -1;  // master side when stdout is a terminal
  mutable std::string terminal_text_;
};

// The service on `port`, one worker on each of `cpus`.
ServiceOptions OnPort(int port, std::vector<int> cpus = {0});

// Starts the service of `options` on `*port` and waits until it serves.
// Should another program take the port between its pick and the service's
// bind, the service is started again on another one, which `*port` then
// holds. Nothing when it does not serve (the last try's output is in the
// test's failure).
std::unique_ptr<Service> StartServing(ServiceOptions options, int* port);

// Waits until `s` serves on `port` and puts the worker pids of its banner
// in `children`; fails the test, fatally, when it does not serve or has not
// `workers` workers. Call it inside ASSERT_NO_FATAL_FAILURE.
void ServeWithWorkers(Service& s, int port, size_t workers,
                      std::vector<pid_t>* children);

// The lines that follow the banner's empty last line in standard output
// text `out`, the request log lines; none while the banner is not all out.
std::vector<std::string> RequestLines(const std::string& out);

}  // namespace test_support
