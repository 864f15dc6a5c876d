#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/test_db.hpp"

namespace test_support {

// The pieces a MariaDB server of a test's own is made of, shared by
// OwnMariaDb and GaleraCluster. Each server has a directory of its own
// holding its data directory, socket, logs and temporary files.

// The name of the user the test runs as.
std::string ProcessUserName();
// Makes `dir`/data with mariadb-install-db for a server that runs as
// `user` (root left without a password on the socket); false, with a test
// failure, when that fails.
bool InstallDataDirectory(const std::filesystem::path& dir,
                          const std::string& user);
// The options of a server in `dir` that runs as `user` on 127.0.0.1:`port`.
std::vector<std::string> ServerArgs(const std::filesystem::path& dir,
                                    const std::string& user, int port);
// Starts mariadbd with `args` (the program name first), its standard output
// and error appended to `console`; its pid, or -1.
pid_t SpawnServer(std::vector<std::string> args,
                  const std::filesystem::path& console);
// Waits up to `timeout` until root may log in on the server's socket;
// false when it does not, or when the server ends meanwhile (then `pid` is
// reaped and set to -1).
bool WaitUntilAnswering(const std::string& socket, pid_t& pid,
                        std::chrono::seconds timeout);
// Runs `sql` as root on the server's socket; the first value of its first
// row ("" for none), or nothing when it fails (`error` then says why).
std::optional<std::string> RootQuery(const std::string& socket,
                                     const std::string& sql,
                                     std::string* error = nullptr);
// Creates the account of `settings` on the server, allowed everything from
// 127.0.0.1; false, with a test failure, when it cannot.
bool CreateTestAccount(const TestDbSettings& settings);
// Kills the server (also when it is paused) and reaps it.
void KillServer(pid_t& pid);

// A MariaDB server of the test's own, for drills that stop, restart or
// pause the server: the shared test server must keep serving every other
// test meanwhile. Like scripts/dev-db it runs with --no-defaults in a
// temporary data directory on a free loopback port, with an account that
// may do everything; the test makes its catalogue there with a ScratchDb.
// Killed and removed when the object goes.
class OwnMariaDb {
 public:
  OwnMariaDb();
  ~OwnMariaDb();
  OwnMariaDb(const OwnMariaDb&) = delete;
  OwnMariaDb& operator=(const OwnMariaDb&) = delete;

  // False (and a test failure was added) when the server did not come up.
  bool ok() const { return ok_; }
  const TestDbSettings& settings() const { return settings_; }
  pid_t pid() const { return pid_; }

  // Shuts the server down (SIGTERM) and waits until it is gone.
  void Stop();
  // Starts it again on the same data directory and port; waits until it
  // answers. False when it does not.
  bool Start();
  // SIGSTOP (returning once every thread of the server has stopped) and
  // SIGCONT: the server keeps its sockets but answers nothing.
  void Pause();
  void Resume();

 private:
  bool Launch();

  TempDir dir_;
  TestDbSettings settings_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace test_support
