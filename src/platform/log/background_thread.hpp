#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace platform::log {

// A thread for an object's background work, and the way to stop it: a flag
// under a mutex, and a condition variable the work waits on. The owner may
// keep more of its state under the same mutex and wake the work through the
// same variable, as the console does with its queue.
//
// What the work throws does not end the process: it is logged under the
// thread's name ("<name>: <what>; going on") and the work is called again,
// until it returns with stopping() set. So the work must leave its state,
// on every way out, as a fresh call can take it up.
//
// Declare it as the owner's last member: the thread then starts once
// everything the work uses is built, and is stopped and joined before any
// of that is destroyed.
//
// Thread-safe: stopping() is set and read under mutex().
class BackgroundThread {
 public:
  // Throws std::system_error when no thread can be started.
  BackgroundThread(std::string name, std::function<void()> work);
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
  void Run();

  const std::string name_;
  const std::function<void()> work_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // under mu_
  std::thread thread_;     // last: starts once the rest is built
};

}  // namespace platform::log
