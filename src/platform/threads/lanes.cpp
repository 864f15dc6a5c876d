#include "platform/threads/lanes.hpp"

namespace platform::threads {

Lanes::Locked::~Locked() {
  lock_.unlock();
  if (wake_) lanes_.wake_lanes_.notify_all();
}

void Lanes::Locked::WakeIfAsked() {
  if (!wake_) return;
  wake_ = false;
  lanes_.wake_lanes_.notify_all();
}

Lanes::Lanes(std::string name, StartSeam seam)
    : threads_(std::move(name), std::move(seam)) {}

void Lanes::Start(std::size_t count, Work work,
                  std::function<void(std::exception_ptr)> on_failure) {
  work_ = std::move(work);
  on_failure_ = std::move(on_failure);
  threads_.Start(
      count,
      [this](std::size_t lane) {
        if (!work_.around) return Serve(lane);
        work_.around([this, lane] { Serve(lane); });
      },
      [this](std::exception_ptr failure) { Fail(std::move(failure)); });
}

void Lanes::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_lanes_.notify_all();
  finished_.notify_all();
  threads_.Join();
}

void Lanes::Serve(std::size_t lane) {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_lanes_.wait(lock, [&] { return stopping_ || work_.take(lane); });
    if (stopping_) return;
    ++under_way_;
    lock.unlock();
    std::exception_ptr failure;
    try {
      work_.run(lane);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    --under_way_;
    if (work_.finish) work_.finish(lane, failure != nullptr);
    if (failure) {
      const bool first = StopFor(failure);
      lock.unlock();
      AfterStop(std::move(failure), first);
      return;
    }
    // Whoever waits runs once this lane has taken its next task or gone to
    // sleep, the lock being held until then.
    finished_.notify_all();
  }
}

bool Lanes::StopFor(std::exception_ptr failure) {
  stopping_ = true;
  if (failure_) return false;
  failure_ = std::move(failure);
  return true;
}

void Lanes::Fail(std::exception_ptr failure) {
  bool first;
  {
    std::lock_guard lock(mu_);
    first = StopFor(failure);
  }
  AfterStop(std::move(failure), first);
}

void Lanes::AfterStop(std::exception_ptr failure, bool first) {
  wake_lanes_.notify_all();
  finished_.notify_all();
  if (first && on_failure_) on_failure_(std::move(failure));
}

}  // namespace platform::threads
