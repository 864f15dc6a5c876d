#pragma once

#include <sys/types.h>

#include <string>

#include "support/temp_dir.hpp"
#include "support/test_db.hpp"

namespace test_support {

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
  bool WaitUntilAnswering();

  TempDir dir_;
  TestDbSettings settings_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace test_support
