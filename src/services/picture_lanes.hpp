#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace services {

// Runs the picture downloads of one product side by side: the calling
// thread and `lanes - 1` threads of its own, kept for the whole import so
// that each keeps its connections to the back office alive.
//
// Thread-safe for one caller at a time (one import): Run is not reentrant.
class PictureLanes {
 public:
  explicit PictureLanes(int lanes);
  ~PictureLanes();
  PictureLanes(const PictureLanes&) = delete;
  PictureLanes& operator=(const PictureLanes&) = delete;

  int lanes() const { return static_cast<int>(threads_.size()) + 1; }

  // Runs every job, at most lanes() at once, and returns when all have
  // ended. A job must not throw.
  void Run(const std::vector<std::function<void()>>& jobs);

 private:
  void Serve();
  // Takes and runs jobs of the current batch until none is left.
  void Drain(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  const std::vector<std::function<void()>>* jobs_ = nullptr;
  std::size_t next_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace services
