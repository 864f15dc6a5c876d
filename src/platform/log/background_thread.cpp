#include "platform/log/background_thread.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "platform/log/logger.hpp"

namespace platform::log {
namespace {

// How long the work rests after a throw before it is called again: a
// failure that lasts must not fill the log as fast as it can be written.
constexpr auto kRestAfterThrow = std::chrono::milliseconds(100);

}  // namespace

BackgroundThread::BackgroundThread(std::string name, std::function<void()> work)
    : name_(std::move(name)),
      work_(std::move(work)),
      thread_([this] { Run(); }) {}

BackgroundThread::~BackgroundThread() {
  {
    // Without the lock, work about to wait could miss the wake-up.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void BackgroundThread::Run() {
  while (true) {
    try {
      work_();
    } catch (...) {
      // Out of memory for a moment, say: the thread's work (the console,
      // the clock) is worth more than what it was doing when it threw.
      LogCaught(name_, std::current_exception(), "going on");
      std::unique_lock lock(mu_);
      wake_.wait_for(lock, kRestAfterThrow, [this] { return stopping_; });
    }
    std::lock_guard lock(mu_);
    if (stopping_) return;
  }
}

}  // namespace platform::log
