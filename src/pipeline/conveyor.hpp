#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/threads/thread_group.hpp"

namespace pipeline {

// Where the order of an import's store is kept. Items (the products, in
// crawl order) pass a row of stations, each one a step of the store on a
// thread of its own: a station takes its items one at a time, in the order
// they were added, and only once the station before it is done with them.
// So every step of item k happens after the same step of item k - 1, for
// every item, whatever the steps do or skip; items overlap only in that
// item k may be at one station while item k - 1 is at a later one.
//
// Rules say how many items may be at the stations at once (there they
// hold something scarce, a database connection), which item must wait for
// which one at the stations to leave before it may enter them, and whether
// they start at all before Close has been called. Items leave in order
// after the last station.
//
// A station that throws stops the whole row: no station takes another
// item, Add refuses the next ones, and Finish gives the exception to its
// caller, as Fail does with one from elsewhere (a crawl or download
// thread of the same import). The items still on the conveyor then go, in
// order, with whatever their destructors do.
//
// With a window of one, one thread serves every station: the items would
// only take turns. When a thread cannot be started, the constructor
// throws, with none of them left running.
//
// Items are moved in and out of the conveyor: an item that its stations
// point into keeps that state behind a pointer (a std::unique_ptr).
//
// Thread-safe: any thread may add, fail and finish; the stations run on
// the conveyor's own threads.
template <typename Item>
class Conveyor {
 public:
  using Station = std::function<void(std::size_t index, Item& item)>;

  struct Rules {
    // At most so many items at the stations at once.
    std::size_t window = 1;
    // Whether item `later` may enter the stations only once item `earlier`
    // has left them.
    std::function<bool(const Item& earlier, const Item& later)> waits_for;
    // Whether the first station starts only once Close has been called.
    bool after_all_added = false;
  };

  // How the conveyor's threads run.
  struct Threads {
    // Runs `serve`, the whole work of one thread, inside what the thread
    // keeps for its life (a store: the connections its downloads reuse).
    std::function<void(const std::function<void()>& serve)> around;
    // Runs before each thread is started; tests make a start fail.
    platform::threads::StartSeam seam;
  };

  Conveyor(std::vector<Station> stations, Rules rules, Threads threads = {})
      : stations_(std::move(stations)),
        window_(rules.window < 1 ? 1 : rules.window),
        waits_for_(std::move(rules.waits_for)),
        after_all_added_(rules.after_all_added),
        around_(std::move(threads.around)),
        next_(stations_.size(), 0),
        threads_("store's stations", std::move(threads.seam)) {
    for (std::size_t s = 0; s < stations_.size(); ++s) {
      wake_.push_back(std::make_unique<std::condition_variable>());
    }
    // No two items are ever at the stations at once with a window of one:
    // one thread serves them all, which saves a hand-over at every
    // station.
    const bool one_thread = window_ == 1;
    threads_.Start(
        one_thread ? 1 : stations_.size(),
        [this, one_thread](std::size_t s) {
          auto serve = [this, s, one_thread] {
            Serve(s, one_thread ? stations_.size() - 1 : s);
          };
          if (around_) return around_(serve);
          serve();
        },
        [this](std::exception_ptr failure) { Fail(std::move(failure)); });
  }
  ~Conveyor() { Stop(); }
  Conveyor(const Conveyor&) = delete;
  Conveyor& operator=(const Conveyor&) = delete;

  // The next item; false once the conveyor has stopped for a failure (the
  // item is dropped).
  bool Add(Item item) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return false;
      items_.push_back(std::move(item));
      ++added_;
    }
    wake_.front()->notify_one();
    return true;
  }

  // No item comes after those added.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    wake_.front()->notify_one();
    finished_.notify_all();
  }

  // Stops the conveyor for `failure` (the first one counts).
  void Fail(std::exception_ptr failure) {
    {
      std::lock_guard lock(mu_);
      if (!failure_) failure_ = std::move(failure);
      stopping_ = true;
    }
    WakeAll();
  }

  // Waits until every item has passed the last station (Close must have
  // been called) or the conveyor has stopped, and rethrows the failure
  // that stopped it.
  void Finish() {
    {
      std::unique_lock lock(mu_);
      finished_.wait(lock, [this] {
        return stopping_ || (closed_ && next_.back() == added_);
      });
    }
    Stop();
    if (failure_) std::rethrow_exception(failure_);
  }

  // Stops the stations where they are, waits for them to end the step
  // under way, and lets the items go, in order.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    WakeAll();
    threads_.Join();
    // In order: the first item first.
    while (!items_.empty()) items_.pop_front();
  }

 private:
  // Whether station `s` may take item `k` now (under mu_).
  bool MayTake(std::size_t s, std::size_t k) const {
    if (k >= added_) return false;
    if (s > 0 && next_[s - 1] <= k) return false;
    if (s == 0) {
      if (after_all_added_ && !closed_) return false;
      if (k - next_.back() >= window_) return false;
      if (waits_for_) {
        const Item& later = items_[k - first_];
        for (std::size_t i = next_.back(); i < k; ++i) {
          if (waits_for_(items_[i - first_], later)) return false;
        }
      }
    }
    return true;
  }

  void WakeAll() {
    for (auto& wake : wake_) wake->notify_one();
    finished_.notify_all();
  }

  // Serves stations `from` to `to` on one thread: each item passes all of
  // them before the thread takes the next. A station that throws ends the
  // thread, and the thread group hands the exception to Fail.
  void Serve(std::size_t from, std::size_t to) {
    const bool leaves = to + 1 == stations_.size();
    std::unique_lock lock(mu_);
    for (;;) {
      wake_[from]->wait(
          lock, [&] { return stopping_ || MayTake(from, next_[from]); });
      if (stopping_) return;
      const std::size_t k = next_[from];
      // The deque keeps its elements in place as it grows and shrinks at
      // its ends, and no other station touches item k meanwhile.
      Item& item = items_[k - first_];
      for (std::size_t s = from; s <= to; ++s) {
        lock.unlock();
        stations_[s](k, item);
        lock.lock();
        ++next_[s];
        if (stopping_) return;
      }
      std::optional<Item> done;
      if (leaves) {
        done.emplace(std::move(items_.front()));
        items_.pop_front();
        ++first_;
      }
      lock.unlock();
      // Only the next station waits for this one; the last one frees a
      // place in the window, and may have been the end.
      if (!leaves) {
        wake_[to + 1]->notify_one();
      } else {
        wake_.front()->notify_one();
        finished_.notify_all();
      }
      done.reset();  // whatever the item does as it goes, outside the lock
      lock.lock();
    }
  }

  const std::vector<Station> stations_;
  const std::size_t window_;
  const std::function<bool(const Item&, const Item&)> waits_for_;
  const bool after_all_added_;
  const std::function<void(const std::function<void()>&)> around_;

  std::mutex mu_;
  // One for each station, which only it waits on, and one for Finish.
  std::vector<std::unique_ptr<std::condition_variable>> wake_;
  std::condition_variable finished_;
  std::deque<Item> items_;                  // under mu_: from item first_ on
  std::size_t first_ = 0;                   // under mu_
  std::size_t added_ = 0;                   // under mu_
  std::vector<std::size_t> next_;           // under mu_: the next item of each
  bool closed_ = false;                     // under mu_
  bool stopping_ = false;                   // under mu_
  std::exception_ptr failure_;              // under mu_: the first one
  platform::threads::ThreadGroup threads_;  // last: they use the above
};

}  // namespace pipeline
