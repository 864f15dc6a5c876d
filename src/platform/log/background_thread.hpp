#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace platform::log {

// A thread for an object's background work, and the way to stop it: a flag
// under a mutex, and a condition variable the work waits on. The owner may
// keep more of its state under the same mutex and wake the work through the
// same variable, as the console does with its queue.
//
// Declare it as the owner's last member: the thread then starts once
// everything the work uses is built, and is stopped and joined before any
// of that is destroyed.
//
// Thread-safe: stopping() is set and read under mutex().
class BackgroundThread {
 public:
  explicit BackgroundThread(std::function<void()> work);
  // Asks the work to stop, wakes it and waits until it has returned.
  ~BackgroundThread();
  BackgroundThread(const BackgroundThread&) = delete;
  BackgroundThread& operator=(const BackgroundThread&) = delete;

  std::mutex& mutex() { return mu_; }
  std::condition_variable& wake() { return wake_; }
  // Whether the owner is going away; the work returns once it sees this.
  // Read under mutex().
  bool stopping() const { return stopping_; }

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // under mu_
  std::thread thread_;
};

}  // namespace platform::log
