#include "platform/threads/lanes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace platform::threads {
namespace {

using ::testing::ElementsAre;

// The text of what `failure` holds.
std::string What(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// An owner of lanes in the small: tasks 0 to count - 1, taken in order
// while `allowed` lets them go, each done by `work(task)`; what the lanes
// do is written down under their lock.
class Owner {
 public:
  Owner(std::size_t lanes, std::size_t count,
        std::function<void(std::size_t task)> work)
      : count_(count), work_(std::move(work)), taken_by_(lanes) {}

  void Start(Lanes& lanes) {
    Lanes::Work work;
    work.take = [this](std::size_t lane) {
      if (next_ == count_ || next_ >= allowed) return false;
      taken_by_[lane] = next_;
      taken.push_back(next_++);
      return true;
    };
    work.run = [this](std::size_t lane) { work_(taken_by_[lane]); };
    work.finish = [this](std::size_t lane, bool lost) {
      (lost ? this->lost : finished).push_back(taken_by_[lane]);
    };
    work.around = [this](const std::function<void()>& serve) {
      thread_local int lives = 0;
      ++lives;
      serve();
      std::lock_guard lock(mu_);
      lives_.insert(std::this_thread::get_id());
      if (lives != 1) ++lives_twice_;
    };
    lanes.Start(taken_by_.size(), std::move(work),
                [this](std::exception_ptr failure) {
                  std::lock_guard lock(mu_);
                  handed_on.push_back(What(failure));
                });
  }
  // The lanes' lives, once they have ended: on how many threads, and how
  // many of them ran more than once.
  std::size_t lives() const { return lives_.size(); }
  int lives_twice() const { return lives_twice_; }

  // Under the lanes' lock.
  std::size_t allowed = static_cast<std::size_t>(-1);
  std::vector<std::size_t> taken;
  std::vector<std::size_t> finished;
  std::vector<std::size_t> lost;
  // Under mu_: what on_failure got.
  std::vector<std::string> handed_on;

 private:
  const std::size_t count_;
  const std::function<void(std::size_t)> work_;
  std::size_t next_ = 0;               // under the lanes' lock
  std::vector<std::size_t> taken_by_;  // one a lane
  std::mutex mu_;
  std::set<std::thread::id> lives_;  // under mu_
  int lives_twice_ = 0;              // under mu_
};

TEST(Lanes, TakeTheTasksInOrderEachOnceEachLaneKeepingItsLife) {
  constexpr std::size_t kTasks = 200;
  std::mutex mu;
  std::vector<int> done(kTasks, 0);
  std::set<std::thread::id> threads;
  Owner owner(4, kTasks, [&](std::size_t task) {
    std::lock_guard lock(mu);
    ++done[task];
    threads.insert(std::this_thread::get_id());
  });
  {
    Lanes lanes("test lanes");
    owner.Start(lanes);
    Lanes::Locked locked = lanes.Lock();
    locked.Wait([&] { return owner.finished.size() == kTasks; });
    EXPECT_EQ(locked.under_way(), 0u);
    EXPECT_EQ(locked.failure(), nullptr);
    for (std::size_t k = 0; k < kTasks; ++k) ASSERT_EQ(owner.taken[k], k);
  }
  EXPECT_EQ(done, std::vector<int>(kTasks, 1));
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  EXPECT_EQ(owner.lives(), 4u);
  EXPECT_EQ(owner.lives_twice(), 0);
  EXPECT_TRUE(owner.lost.empty());
}

// A lane hands its task back and takes its next one in one hold of the
// lock: whoever waits for the first finds the second taken, or, where the
// rules hold it back, the lane asleep until the owner wakes it.
TEST(Lanes, AWaiterFindsTheLanesNextDecisionMadeAndWakesItWithAChange) {
  Owner owner(1, 3, [](std::size_t) {});
  Lanes lanes("test lanes");
  {
    Lanes::Locked locked = lanes.Lock();
    owner.allowed = 2;
  }
  owner.Start(lanes);
  Lanes::Locked locked = lanes.Lock();
  locked.Wait([&] { return !owner.finished.empty(); });
  EXPECT_THAT(owner.taken, ElementsAre(0, 1));
  locked.Wait([&] { return owner.finished.size() == 2; });
  EXPECT_THAT(owner.taken, ElementsAre(0, 1));
  // The change and the wait in one hold of the lock, as an owner that
  // hands work over and waits for it does.
  owner.allowed = 3;
  locked.WakeLanes();
  locked.Wait([&] { return owner.finished.size() == 3; });
  EXPECT_THAT(owner.finished, ElementsAre(0, 1, 2));
}

// Task 1 throws; whichever lane has task 0 waits for that failure to stop
// the lanes and then throws too. No task is taken after the first failure,
// the other lane's task ends, and only the first failure goes on.
TEST(Lanes, AThrowStopsEveryLaneAndOnlyTheFirstFailureGoesOn) {
  std::mutex mu;
  std::condition_variable stopped;
  bool seen_stopped = false;
  Owner owner(2, 10, [&](std::size_t task) {
    if (task == 1) throw std::runtime_error("task 1 went wrong");
    if (task != 0) return;
    std::unique_lock lock(mu);
    stopped.wait(lock, [&] { return seen_stopped; });
    throw std::runtime_error("task 0 went wrong later");
  });
  Lanes lanes("test lanes");
  owner.Start(lanes);
  {
    Lanes::Locked locked = lanes.Lock();
    locked.Wait([&] { return locked.failure() != nullptr; });
  }
  {
    std::lock_guard lock(mu);
    seen_stopped = true;
  }
  stopped.notify_all();
  {
    Lanes::Locked locked = lanes.Lock();
    locked.Wait([&] { return locked.under_way() == 0; });
    EXPECT_EQ(What(locked.failure()), "task 1 went wrong");
  }
  lanes.Stop();
  EXPECT_THAT(owner.taken, ElementsAre(0, 1));
  EXPECT_THAT(owner.lost, ::testing::UnorderedElementsAre(0, 1));
  EXPECT_TRUE(owner.finished.empty());
  EXPECT_THAT(owner.handed_on, ElementsAre("task 1 went wrong"));
}

TEST(Lanes, AFailureOutsideATaskStopsTheLanesAndGoesOn) {
  Lanes lanes("test lanes");
  Lanes::Work work;
  int taken = 0;
  work.take = [&](std::size_t) {
    ++taken;
    return true;
  };
  work.run = [](std::size_t) {};
  work.around = [](const std::function<void()>&) {
    throw std::runtime_error("no room for the lane's connections");
  };
  std::mutex mu;
  std::vector<std::string> handed_on;
  lanes.Start(3, std::move(work), [&](std::exception_ptr failure) {
    std::lock_guard lock(mu);
    handed_on.push_back(What(failure));
  });
  {
    Lanes::Locked locked = lanes.Lock();
    locked.Wait([&] { return locked.failure() != nullptr; });
    EXPECT_EQ(What(locked.failure()), "no room for the lane's connections");
  }
  lanes.Stop();
  EXPECT_EQ(taken, 0);
  EXPECT_THAT(handed_on, ElementsAre("no room for the lane's connections"));
}

}  // namespace
}  // namespace platform::threads
