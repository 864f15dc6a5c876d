#include "pipeline/conveyor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pipeline {
namespace {

using ::testing::ElementsAreArray;

// What the stations saw: the items in the order each station took them,
// and when each step began and ended.
struct Record {
  std::mutex mu;
  std::vector<std::vector<std::size_t>> taken;  // by station
  std::vector<std::vector<std::pair<std::chrono::steady_clock::time_point,
                                    std::chrono::steady_clock::time_point>>>
      times;  // by station, by item
};

std::vector<std::size_t> Upto(std::size_t n) {
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  return all;
}

// Items whose steps take random times pass every station in the order
// added, each step after the item's step before and after the item
// before's same step, with never more than the window at the stations;
// side by side, but for a window of one, where one item passes them all
// before the next.
TEST(Conveyor, EveryStationTakesTheItemsInOrderAndTheyOverlap) {
  constexpr std::size_t kItems = 200, kStations = 4;
  const struct { std::size_t window; } cases[] = {{3}, {1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    Record record;
    record.taken.resize(kStations);
    record.times.assign(kStations, decltype(record.times)::value_type(kItems));
    std::atomic<int> in_window{0}, most_in_window{0};
    auto station = [&](std::size_t s) {
      return [&, s](std::size_t k, int& item) {
        EXPECT_EQ(item, static_cast<int>(k));
        if (s == 0) {
          int now = ++in_window;
          int seen = most_in_window;
          while (now > seen &&
                 !most_in_window.compare_exchange_weak(seen, now)) {
          }
        }
        const auto began = std::chrono::steady_clock::now();
        thread_local std::minstd_rand random(static_cast<unsigned>(s + 1));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
        const auto ended = std::chrono::steady_clock::now();
        if (s == kStations - 1) --in_window;
        std::lock_guard lock(record.mu);
        record.taken[s].push_back(k);
        record.times[s][k] = {began, ended};
      };
    };
    std::vector<Conveyor<int>::Station> stations;
    for (std::size_t s = 0; s < kStations; ++s) stations.push_back(station(s));
    Conveyor<int>::Rules rules;
    rules.window = c.window;
    Conveyor<int> conveyor(std::move(stations), rules);
    std::thread adder([&] {
      for (std::size_t k = 0; k < kItems; ++k) {
        ASSERT_TRUE(conveyor.Add(static_cast<int>(k)));
      }
      conveyor.Close();
    });
    conveyor.Finish();
    adder.join();

    bool overlapped = false;
    for (std::size_t s = 0; s < kStations; ++s) {
      EXPECT_THAT(record.taken[s], ElementsAreArray(Upto(kItems))) << s;
      for (std::size_t k = 0; k < kItems; ++k) {
        const auto began = record.times[s][k].first;
        if (s > 0) {
          EXPECT_GE(began, record.times[s - 1][k].second) << s << " " << k;
        }
        if (k > 0) {
          EXPECT_GE(began, record.times[s][k - 1].second) << s << " " << k;
        }
        if (s + 1 < kStations && k + 1 < kItems &&
            record.times[s][k + 1].first < record.times[s + 1][k].second) {
          overlapped = true;
        }
      }
    }
    EXPECT_EQ(overlapped, c.window > 1);
    EXPECT_LE(most_in_window, static_cast<int>(c.window));
    EXPECT_EQ(most_in_window > 1, c.window > 1);
  }
}

// No station takes an item before the conveyor is closed: a station that
// ran earlier sees `closed` unset, however late it runs.
TEST(Conveyor, AfterAllAddedTheStationsBeginOnlyOnceClosed) {
  std::atomic<bool> closed{false};
  std::atomic<int> early{0}, first_station{0}, second_station{0};
  Conveyor<int>::Rules rules;
  rules.window = 2;
  rules.after_all_added = true;
  Conveyor<int> conveyor({[&](std::size_t, int&) {
                            if (!closed) ++early;
                            ++first_station;
                          },
                          [&](std::size_t, int&) { ++second_station; }},
                         rules);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(conveyor.Add(i));
  // Room for a conveyor that would begin early to show it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  closed = true;
  conveyor.Close();
  conveyor.Finish();
  EXPECT_EQ(early, 0);
  EXPECT_EQ(first_station, 5);
  EXPECT_EQ(second_station, 5);
}

// An item that must wait for an earlier one enters the window only once
// that one has left it, while the items between go on.
TEST(Conveyor, AnItemThatWaitsForAnEarlierOneEntersOnceItHasLeft) {
  std::mutex mu;
  std::condition_variable noted;
  std::vector<std::string> events;
  auto note = [&](std::string event) {
    {
      std::lock_guard lock(mu);
      events.push_back(std::move(event));
    }
    noted.notify_all();
  };
  Conveyor<char>::Rules rules;
  rules.window = 3;
  rules.waits_for = [](const char& earlier, const char& later) {
    return earlier == later;
  };
  {
    Conveyor<char> conveyor(
        {[&](std::size_t k, char& c) {
           note(std::string("enter ") + c + std::to_string(k));
         },
         [&](std::size_t k, char& c) {
           // The first 'a' leaves only once the 'b' behind it has entered
           // (or long after, should it never): the second 'a' must not
           // have entered meanwhile.
           if (k == 0) {
             std::unique_lock lock(mu);
             noted.wait_for(lock, std::chrono::seconds(20), [&] {
               return std::count(events.begin(), events.end(), "enter b1") > 0;
             });
           }
           note(std::string("leave ") + c + std::to_string(k));
         }},
        rules);
    for (char c : {'a', 'b', 'a'}) ASSERT_TRUE(conveyor.Add(c));
    conveyor.Close();
    conveyor.Finish();
  }
  auto at = [&events](const char* event) {
    return std::find(events.begin(), events.end(), event) - events.begin();
  };
  EXPECT_EQ(events.size(), 6u);
  EXPECT_LT(at("enter b1"), at("leave a0"));
  EXPECT_LT(at("leave a0"), at("enter a2"));
}

// An item that says when it goes.
struct Tracked {
  std::size_t index;
  std::shared_ptr<std::vector<std::size_t>> gone;
  std::shared_ptr<std::mutex> mu;
  Tracked(std::size_t i, std::shared_ptr<std::vector<std::size_t>> g,
          std::shared_ptr<std::mutex> m)
      : index(i), gone(std::move(g)), mu(std::move(m)) {}
  Tracked(Tracked&& other) noexcept
      : index(other.index),
        gone(std::move(other.gone)),
        mu(std::move(other.mu)) {}
  ~Tracked() {
    if (!gone) return;  // moved from
    std::lock_guard lock(*mu);
    gone->push_back(index);
  }
};

// A step that throws, or a failure from elsewhere, stops every station:
// no station takes another item, the next Add is refused, the items left
// go in order, and Finish throws the first failure.
TEST(Conveyor, AFailureStopsEveryStationAndFinishThrowsIt) {
  for (bool from_a_station : {true, false}) {
    SCOPED_TRACE(from_a_station);
    auto gone = std::make_shared<std::vector<std::size_t>>();
    auto mu = std::make_shared<std::mutex>();
    std::atomic<std::size_t> last_taken_at_end{0};
    Conveyor<Tracked>* self = nullptr;
    Conveyor<Tracked> conveyor(
        {[&](std::size_t k, Tracked&) {
           if (k != 5) return;
           if (from_a_station) throw std::runtime_error("station broke");
           self->Fail(
               std::make_exception_ptr(std::runtime_error("elsewhere broke")));
         },
         [&](std::size_t k, Tracked&) { last_taken_at_end = k + 1; }},
        Conveyor<Tracked>::Rules());
    self = &conveyor;
    // Added until the conveyor refuses, which it may before all are in.
    std::size_t added = 0;
    while (added < 100 && conveyor.Add(Tracked(added, gone, mu))) ++added;
    EXPECT_GT(added, 5u);
    conveyor.Close();
    try {
      conveyor.Finish();
      ADD_FAILURE() << "no failure came out";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(),
                   from_a_station ? "station broke" : "elsewhere broke");
    }
    EXPECT_FALSE(conveyor.Add(Tracked(100, gone, mu)));
    EXPECT_LE(last_taken_at_end, 5u);
    std::lock_guard lock(*mu);
    // Every item went once, and those added went in order: those that
    // passed, then those left; a refused one goes at once.
    std::vector<std::size_t> in_order, refused;
    for (std::size_t index : *gone) {
      (index < added ? in_order : refused).push_back(index);
    }
    EXPECT_THAT(in_order, ElementsAreArray(Upto(added)));
    std::vector<std::size_t> expected_refused = {100};
    if (added < 100) expected_refused.insert(expected_refused.begin(), added);
    EXPECT_EQ(refused, expected_refused);
  }
}

}  // namespace
}  // namespace pipeline
