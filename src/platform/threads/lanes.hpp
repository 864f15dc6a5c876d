#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "platform/threads/thread_group.hpp"

namespace platform::threads {

// Threads ("lanes") that serve one owner for as long as it lives: the
// detail clients of a crawl, the picture downloads of an import. Each lane
// takes the next task its owner has ready, does it, hands it back and
// takes the next, so that it keeps what it holds for its life (a client's
// connections) from one task to the next.
//
// The owner keeps its tasks and its rules: which task is next for which
// lane and when, and where the results go. The lanes keep the threads, the
// one lock over the owner's state and their own, the wake-ups both ways,
// the stop and the failure:
//
//  - A free lane asks `take`, under the lock, for its next task, and sleeps
//    when there is none until the owner says there may be one
//    (Locked::WakeLanes).
//  - It does the task with `run`, without the lock, and hands it back with
//    `finish`, under the lock. In that same hold of the lock it asks `take`
//    for its next task, so whoever waits for a task to be finished
//    (Locked::Wait) finds the lane's next one taken, or none to take: no
//    task the rules allow is left lying while a lane sleeps.
//  - What a lane throws stops every lane: none takes another task, those
//    under way end, and the first failure goes to `on_failure`, on the
//    lane's thread, and stays for whoever asks (Locked::failure). A task
//    that threw is finished with `lost` set.
//  - The destructor stops the lanes and waits for the tasks under way.
//
// Thread-safe: any thread may lock; the lanes run on their own threads.
class Lanes {
 public:
  // What the lanes do; `take` and `finish` run under the lock and must not
  // throw once they have changed anything.
  struct Work {
    // Takes the next task for lane `lane` (the owner notes which, for
    // `run` and `finish`), or says there is none for it now.
    std::function<bool(std::size_t lane)> take;
    // Does the task lane `lane` has taken, on its thread, without the lock.
    std::function<void(std::size_t lane)> run;
    // Lane `lane` is done with its task; `lost`: the task threw, and what it
    // was to bring will not come. May be left empty.
    std::function<void(std::size_t lane, bool lost)> finish;
    // Runs `serve`, a lane's whole life, inside what the lane keeps for it
    // (the connections of its downloads). May be left empty.
    std::function<void(const std::function<void()>& serve)> around;
  };

  // The lock over the owner's state and the lanes', held while this
  // lives. The owner reads and changes its tasks only under it.
  //
  // Not thread-safe: lives on the stack of the thread that locked.
  class Locked {
   public:
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // Waits, the lock let go meanwhile, until `ready()` holds. It is asked
    // under the lock whenever a lane has finished a task and when the lanes
    // stop.
    template <typename Ready>
    void Wait(Ready ready) {
      WakeIfAsked();
      lanes_.finished_.wait(lock_, std::move(ready));
    }
    // The owner has changed its tasks: the lanes look again once the lock
    // is let go.
    void WakeLanes() { wake_ = true; }
    // Tasks taken and not finished yet.
    std::size_t under_way() const { return lanes_.under_way_; }
    // What stopped the lanes, when a failure did; null otherwise.
    std::exception_ptr failure() const { return lanes_.failure_; }

   private:
    friend class Lanes;
    explicit Locked(Lanes& lanes) : lanes_(lanes), lock_(lanes.mu_) {}
    void WakeIfAsked();

    Lanes& lanes_;
    std::unique_lock<std::mutex> lock_;
    bool wake_ = false;
  };

  // `name` says whose lanes these are when one cannot be started ("the
  // picture lanes"); `seam` runs before each start.
  explicit Lanes(std::string name, StartSeam seam = {});
  // Stop.
  ~Lanes() { Stop(); }
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  // Starts `count` lanes doing `work`. When one cannot be started, throws as
  // ThreadGroup::Start does ("cannot start thread 3 of 8 of the picture
  // lanes: ..."), with none of them left. Called once.
  void Start(std::size_t count, Work work,
             std::function<void(std::exception_ptr)> on_failure = {});

  Locked Lock() { return Locked(*this); }

  // Stops the lanes: none takes another task. Waits for the tasks under way
  // to end, and for the lanes.
  void Stop();

 private:
  void Serve(std::size_t lane);
  // Stops the lanes for `failure`, under the lock; whether it is the first.
  bool StopFor(std::exception_ptr failure);
  // A lane's thread ended for what it threw outside a task.
  void Fail(std::exception_ptr failure);
  // Wakes whoever waits, once the lock is let go, and hands the first
  // failure on.
  void AfterStop(std::exception_ptr failure, bool first);

  Work work_;
  std::function<void(std::exception_ptr)> on_failure_;

  std::mutex mu_;
  std::condition_variable wake_lanes_;  // for the lanes: tasks to take
  std::condition_variable finished_;    // for the owner: a task finished
  std::size_t under_way_ = 0;           // under mu_
  std::exception_ptr failure_;          // under mu_: the first one
  bool stopping_ = false;               // under mu_
  ThreadGroup threads_;                 // last: they use the above
};

}  // namespace platform::threads
