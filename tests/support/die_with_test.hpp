#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace test_support {

// Called in a child right after fork(), before exec: the child is killed
// when the test program that made it ends, however it ends (a CTest
// time-out's SIGKILL too), instead of serving on as an orphan that takes a
// port, a database and processors from the runs after it. `test` is the
// test program's pid, read before the fork: should it have ended already,
// the child ends at once.
inline void DieWithTheTest(pid_t test) {
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != test) ::_exit(125);
}

}  // namespace test_support
