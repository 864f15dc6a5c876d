/*
 * Runs the work on a thread joined at destruction.
 */
#include "platform/log/background_thread.hpp"

#include <utility>

namespace platform::log {

BackgroundThread::BackgroundThread(std::function<void()> work)
    : thread_(std::move(work)) {}

BackgroundThread::~BackgroundThread() {
  {
    // Without the lock, work about to wait could miss the wake-up.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

}  // namespace platform::log
