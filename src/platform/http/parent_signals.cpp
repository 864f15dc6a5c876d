#include "platform/http/parent_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/log/console.hpp"

namespace platform::http {
namespace {

// What the handler touches, and all it can reach: lock-free atomics, since
// the handler may run on any thread of the parent (the console's too).
std::atomic<int> handler_wake_fd{-1};
std::atomic<int> stop_caught{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnSignal(int signal) {
  const int saved_errno = errno;
  if (signal == SIGTERM || signal == SIGINT) {
    int none = 0;
    stop_caught.compare_exchange_strong(none, signal);
  }
  const char byte = 0;
  // A full pipe already holds a wake-up.
  (void)!::write(handler_wake_fd.load(), &byte, 1);
  errno = saved_errno;
}

}  // namespace

Error ParentSignals::Install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return SystemError("pipe", errno);
  }
  wake_read_ = fds[0];
  wake_write_ = fds[1];
  handler_wake_fd = wake_write_;
  stop_caught = 0;
  for (Handled& h : handled_) {
    if (::sigaction(h.signal, nullptr, &h.earlier) != 0) {
      return SystemError("sigaction", errno);
    }
    if (h.signal != SIGCHLD && h.earlier.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // Restarted, so that the other threads' calls (the console's writes)
    // never see the signal; the wait loop's poll is not, and wakes.
    action.sa_flags = SA_RESTART | (h.signal == SIGCHLD ? SA_NOCLDSTOP : 0);
    if (::sigaction(h.signal, &action, nullptr) != 0) {
      return SystemError("sigaction", errno);
    }
    h.installed = true;
  }
  return {};
}

ParentSignals::~ParentSignals() {
  for (Handled& h : handled_) {
    if (h.installed) (void)::sigaction(h.signal, &h.earlier, nullptr);
  }
  handler_wake_fd = -1;
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
}

void ParentSignals::Wait(std::optional<std::chrono::milliseconds> timeout) {
  pollfd p{wake_read_, POLLIN, 0};
  const int ms =
      timeout ? static_cast<int>(std::max<std::int64_t>(timeout->count(), 0))
              : -1;
  (void)::poll(&p, 1, ms);  // EINTR: a signal came, which is what it waits for
  char bytes[64];
  while (::read(wake_read_, bytes, sizeof bytes) > 0) {
  }
}

int ParentSignals::stop_signal() const { return stop_caught; }

ParentSignals::ForkGuard::ForkGuard(const ParentSignals& signals)
    : signals_(signals) {
  sigset_t blocked;
  sigemptyset(&blocked);
  for (const Handled& h : signals_.handled_) sigaddset(&blocked, h.signal);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask_);
}

ParentSignals::ForkGuard::~ForkGuard() {
  ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
}

void ParentSignals::ForkGuard::InChild() const noexcept {
  for (const Handled& h : signals_.handled_) {
    if (h.installed) (void)::sigaction(h.signal, &h.earlier, nullptr);
  }
  (void)::sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
}

void EndBySignal(int signal) {
  platform::log::FlushConsole();
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  (void)::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  (void)::raise(signal);
  // Not reached unless the signal is blocked elsewhere: the status a shell
  // gives a process that the signal ended.
  ::_exit(128 + signal);
}

}  // namespace platform::http
