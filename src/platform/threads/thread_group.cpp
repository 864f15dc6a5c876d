#include "platform/threads/thread_group.hpp"

#include <string>
#include <system_error>
#include <utility>

namespace platform::threads {
namespace {

// A thread attribute with the group's stack size, destroyed on every way
// out.
class StackAttribute {
 public:
  StackAttribute() {
    if (int rc = pthread_attr_init(&attr_)) {
      throw std::system_error(rc, std::generic_category(), "pthread_attr_init");
    }
    if (int rc = pthread_attr_setstacksize(&attr_, kStackBytes)) {
      pthread_attr_destroy(&attr_);
      throw std::system_error(rc, std::generic_category(),
                              "pthread_attr_setstacksize");
    }
  }
  ~StackAttribute() { pthread_attr_destroy(&attr_); }
  StackAttribute(const StackAttribute&) = delete;
  StackAttribute& operator=(const StackAttribute&) = delete;

  const pthread_attr_t* get() const { return &attr_; }

 private:
  pthread_attr_t attr_;
};

}  // namespace

ThreadGroup::ThreadGroup(std::string name, StartSeam seam)
    : name_(std::move(name)), seam_(std::move(seam)) {}

void ThreadGroup::Start(std::size_t count,
                        std::function<void(std::size_t)> work,
                        std::function<void(std::exception_ptr)> on_failure) {
  work_ = std::move(work);
  on_failure_ = std::move(on_failure);
  // Everything a start needs is made first, so that only the starts
  // themselves can fail in the loop below.
  launches_.reserve(count);
  threads_.reserve(count);
  const StackAttribute attr;
  for (std::size_t k = 0; k < count; ++k) {
    int rc = seam_ ? seam_(name_, k) : 0;
    launches_.push_back({this, k});
    pthread_t thread;
    if (rc == 0) {
      rc = pthread_create(&thread, attr.get(), &ThreadGroup::Run,
                          &launches_.back());
    }
    if (rc != 0) {
      launches_.pop_back();
      OpenGate(Gate::kCancelled);
      Join();
      throw std::system_error(rc, std::generic_category(),
                              "cannot start thread " + std::to_string(k + 1) +
                                  " of " + std::to_string(count) + " of the " +
                                  name_);
    }
    threads_.push_back(thread);
  }
  OpenGate(Gate::kOpen);
}

void ThreadGroup::Join() noexcept {
  for (pthread_t thread : threads_) pthread_join(thread, nullptr);
  threads_.clear();
}

void ThreadGroup::OpenGate(Gate gate) {
  {
    std::lock_guard lock(mu_);
    gate_ = gate;
  }
  gate_opened_.notify_all();
}

bool ThreadGroup::PassGate() {
  std::unique_lock lock(mu_);
  gate_opened_.wait(lock, [this] { return gate_ != Gate::kClosed; });
  return gate_ == Gate::kOpen;
}

void* ThreadGroup::Run(void* arg) {
  const Launch& launch = *static_cast<const Launch*>(arg);
  ThreadGroup& group = *launch.group;
  if (!group.PassGate()) return nullptr;
  try {
    group.work_(launch.index);
  } catch (...) {
    group.on_failure_(std::current_exception());
  }
  return nullptr;
}

}  // namespace platform::threads
