/*
 * Shares one batch of jobs between the thread in Run and the waiting threads, all claiming through
 * next_ under mu_.
 */
#include "services/picture_lanes.hpp"

namespace services {

PictureLanes::PictureLanes(int lanes) {
  // Starts at 1 because the caller of Run is a lane itself.
  for (int i = 1; i < lanes; ++i) threads_.emplace_back([this] { Serve(); });
}

PictureLanes::~PictureLanes() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void PictureLanes::Run(const std::vector<std::function<void()>>& jobs) {
  std::unique_lock lock(mu_);
  jobs_ = &jobs;
  next_ = 0;
  work_.notify_all();
  Drain(lock);
  // Other lanes may still be running jobs from the caller's vector, so it must outlive them.
  done_.wait(lock, [this] { return running_ == 0; });
  jobs_ = nullptr;
}

void PictureLanes::Serve() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [this] {
      return stopping_ || (jobs_ != nullptr && next_ < jobs_->size());
    });
    if (stopping_) return;
    Drain(lock);
  }
}

void PictureLanes::Drain(std::unique_lock<std::mutex>& lock) {
  while (jobs_ != nullptr && next_ < jobs_->size()) {
    const std::function<void()>& job = (*jobs_)[next_++];
    ++running_;
    lock.unlock();
    job();
    lock.lock();
    // running_ can reach 0 between jobs, so next_ is checked too.
    if (--running_ == 0 && next_ >= jobs_->size()) done_.notify_all();
  }
}

}  // namespace services
