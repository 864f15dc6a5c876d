/*
 * Drives OrderedStores with a store callback that sleeps at random between its steps, then checks
 * the order that came out. The callback follows the order protocol for its index: wait, insert the
 * product, report it, the same for the pictures, then wait to commit. It records steps and running
 * counts under a mutex, and the captured output gives a second, independent view of the order.
 */
#include "services/ordered_stores.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/logger.hpp"
#include "support/log_lines.hpp"
#include "support/streams_to_file.hpp"
#include "support/temp_dir.hpp"

namespace services {
namespace {

// Stores that take random times run side by side, yet write their rows,
// commit and print in the order they were added; two of one source key
// never run at once.
TEST(OrderedStores, StoresSideBySideKeepTheImportsOrder) {
  test_support::TempDir dir;
  // The two streams into one file: a product's lines come together on
  // both, in the order written.
  test_support::StreamsToFile streams(dir.path() / "out.txt");

  constexpr int kProducts = 60;
  std::mutex mu;
  std::map<std::string, std::vector<std::size_t>> steps;  // under mu
  std::map<std::string, int> running_of;                  // under mu
  int running = 0, most_running = 0, most_of_one_source = 0;
  auto step = [&](const char* name, std::size_t index) {
    std::lock_guard lock(mu);
    steps[name].push_back(index);
  };
  auto pause = [](std::size_t index) {
    // Seeded once per thread, with the index of the first product that thread pauses for; each
    // sleep is 0 to 1999 microseconds, enough to shuffle stores that are not held in order.
    thread_local std::minstd_rand random(static_cast<unsigned>(index));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
  };
  ImportTally tally;
  {
    OrderedStores stores(
        4, nullptr,
        [&](const beans::ProductBean& bean, ImportTally& count,
            const StorePlace& place) {
          {
            std::lock_guard lock(mu);
            // Counts itself in before any wait, so stores blocked on their turn also count as
            // running.
            most_running = std::max(most_running, ++running);
            most_of_one_source =
                std::max(most_of_one_source, ++running_of[bean.Source]);
          }
          const std::size_t k = place.index;
          platform::log::PrintLine("checked " + std::to_string(k));
          pause(k);
          place.order->WaitToInsertProduct(k);
          step("product", k);
          place.order->ProductInserted(k);
          pause(k);
          place.order->WaitToInsertPictures(k);
          step("pictures", k);
          pause(k);
          place.order->PicturesInserted(k);
          place.order->WaitToCommit(k);
          step("commit", k);
          platform::log::Log("stored " + std::to_string(k));
          {
            std::lock_guard lock(mu);
            --running;
            --running_of[bean.Source];
          }
          ++count.stored;
          return true;
        });
    for (int i = 0; i < kProducts; ++i) {
      beans::ProductBean bean;
      // Indexes 0, 3, 6 and so on up to 57 share one source, 20 of the 60; the others have their
      // own.
      bean.Source = i % 3 == 0 ? "repeated" : std::to_string(i);
      stores.Add(std::move(bean));
    }
    stores.Finish(tally);
  }
  const std::string text = streams.Text();

  EXPECT_EQ(tally.stored, kProducts);
  // Only a lower bound, since how many stores overlap depends on scheduling.
  EXPECT_GE(most_running, 2);
  EXPECT_EQ(most_of_one_source, 1);
  std::vector<std::size_t> in_order(kProducts);
  for (std::size_t i = 0; i < in_order.size(); ++i) in_order[i] = i;
  for (const char* name : {"product", "pictures", "commit"}) {
    EXPECT_EQ(steps[name], in_order) << name;
  }
  // "checked 1" must follow "stored 0" although it may well be printed earlier.
  std::vector<std::string> expected;
  for (int i = 0; i < kProducts; ++i) {
    expected.push_back("checked " + std::to_string(i));
    expected.push_back("stored " + std::to_string(i));
  }
  EXPECT_EQ(test_support::LogLines(text), expected);
}

}  // namespace
}  // namespace services
