#pragma once

#include <signal.h>

#include <array>
#include <chrono>
#include <optional>

#include "platform/error.hpp"

namespace platform::http {

// The signals the parent acts on, as wake-ups of its wait loop: their
// handler only notes a stop and writes a byte to a pipe that the loop
// polls, so that everything else happens in the loop, none of it inside a
// handler. SIGCHLD (a worker ended) wakes the loop; SIGTERM and SIGINT ask
// the service to stop. A stop signal that the parent was started with
// ignored (a job started in the background by a shell ignores SIGINT)
// stays ignored.
//
// One at a time per process: handlers are process-wide. Not thread-safe:
// used by the thread that supervises the workers.
class ParentSignals {
 public:
  ParentSignals() = default;
  // Puts the signals' earlier dispositions back and closes the pipe.
  ~ParentSignals();
  ParentSignals(const ParentSignals&) = delete;
  ParentSignals& operator=(const ParentSignals&) = delete;

  Error Install();

  // Waits until a signal has come since the last call or `timeout` has
  // passed (nothing: however long it takes).
  void Wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // SIGTERM or SIGINT, whichever came first; 0 while neither has.
  int stop_signal() const;

  // Blocks the signals on the calling thread while it lives, so that a
  // child made by fork() meanwhile never runs the parent's handler: the
  // child calls InChild() before it does anything else.
  class ForkGuard {
   public:
    explicit ForkGuard(const ParentSignals& signals);
    ~ForkGuard();
    ForkGuard(const ForkGuard&) = delete;
    ForkGuard& operator=(const ForkGuard&) = delete;

    // In the child: the dispositions and the signal mask that the parent
    // was started with, so that a worker gets SIGTERM and SIGINT as it
    // did before the parent handled them. Async-signal-safe.
    void InChild() const noexcept;

   private:
    const ParentSignals& signals_;
    sigset_t saved_mask_;
  };

 private:
  struct Handled {
    int signal;
    bool installed = false;
    struct sigaction earlier = {};
  };

  std::array<Handled, 3> handled_ = {{{SIGCHLD}, {SIGTERM}, {SIGINT}}};
  int wake_read_ = -1;
  int wake_write_ = -1;
};

// Ends the process by `signal` with that signal's default action, once the
// console has written what it holds, so that whoever waits for the process
// sees it ended by that signal.
[[noreturn]] void EndBySignal(int signal);

}  // namespace platform::http
