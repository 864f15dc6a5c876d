/*
 * Runs small groups of threads and checks which indexes the work gets, what a failed start leaves
 * behind and where an exception from the work ends up. Start takes a thread count, the work,
 * called with an index, and a handler for a std::exception_ptr. What the work leaves in a test's
 * locals is read only after Join.
 */
#include "platform/threads/thread_group.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace platform::threads {
namespace {

TEST(ThreadGroup, RunsEachIndexOnAThreadOfItsOwn) {
  std::mutex mu;
  std::set<std::size_t> indexes;
  std::set<std::thread::id> threads;
  {
    ThreadGroup group("workers");
    group.Start(
        5,
        [&](std::size_t i) {
          std::lock_guard lock(mu);
          indexes.insert(i);
          threads.insert(std::this_thread::get_id());
        },
        [](std::exception_ptr) { ADD_FAILURE() << "nothing throws"; });
    group.Join();
    EXPECT_EQ(indexes, (std::set<std::size_t>{0, 1, 2, 3, 4}));
  }
  // A set drops repeats, so two indexes run on one thread would leave fewer than five ids.
  EXPECT_EQ(threads.size(), 5u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

// A start that fails leaves no thread of the group, and none of those
// started before it has done any work: its owner, whose constructor throws
// on, would be gone under its feet.
TEST(ThreadGroup, AStartThatFailsEndsTheThreadsBeforeTheyWork) {
  // Zero-based: the first thread fails, the second, or the last of four with three already
  // started.
  for (std::size_t failing : {0u, 1u, 3u}) {
    SCOPED_TRACE(failing);
    std::atomic<int> worked{0};
    std::atomic<int> seam_calls{0};
    ThreadGroup group("picture lanes",
                      [&](std::string_view name, std::size_t k) {
                        EXPECT_EQ(name, "picture lanes");
                        ++seam_calls;
                        // An errno value: 0 lets this thread start, anything else fails the start.
                        return k == failing ? EAGAIN : 0;
                      });
    try {
      group.Start(
          4, [&](std::size_t) { ++worked; }, [](std::exception_ptr) {});
      ADD_FAILURE() << "the start went through";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EAGAIN);
      EXPECT_EQ(std::string(e.what()),
                "cannot start thread " + std::to_string(failing + 1) +
                    " of 4 of the picture lanes: Resource temporarily "
                    "unavailable");
    }
    // No attempt follows the failed one: failing at 1 means calls for 0 and 1, so two.
    EXPECT_EQ(seam_calls, static_cast<int>(failing) + 1);
    group.Join();
    EXPECT_EQ(worked, 0);
  }
}

TEST(ThreadGroup, WhatTheWorkThrowsGoesToTheFailureHandler) {
  std::mutex mu;
  std::vector<std::string> failures;
  ThreadGroup group("stations");
  group.Start(
      3,
      [](std::size_t i) {
        if (i == 1) throw std::runtime_error("station 1 went wrong");
      },
      [&](std::exception_ptr failure) {
        try {
          // An exception_ptr gives no access to its message until it is rethrown and caught.
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          std::lock_guard lock(mu);
          failures.push_back(e.what());
        }
      });
  group.Join();
  EXPECT_THAT(failures, ::testing::ElementsAre("station 1 went wrong"));
}

}  // namespace
}  // namespace platform::threads
