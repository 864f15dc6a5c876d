// Imports at the same time, spread over the workers: two, eight, and a
// flood of 200.
#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

#include "controller/controller.hpp"
#include "faults/drill.hpp"

namespace drill {
namespace {

using ::testing::Each;

class ConcurrentImportsTest : public DrillTest {
 protected:
  void SetUp() override { MakeCatalogue(); }

  // `n` imports at once; their reply bodies.
  Rows ImportsAtOnce(int n) {
    Rows bodies(n);
    std::vector<std::thread> imports;
    for (auto& body : bodies) {
      imports.emplace_back([this, &body] {
        test_support::HttpConnection conn(port_);
        conn.Send("GET /data HTTP/1.1\r\nHost: x\r\n\r\n");
        body = conn.Read(false, std::chrono::seconds(150)).body;
      });
    }
    for (auto& t : imports) t.join();
    return bodies;
  }

  // The workers' sizes once their thread counts have stayed the same for a
  // while.
  static std::vector<ProcessSize> Settled(const std::vector<pid_t>& workers) {
    std::vector<ProcessSize> last;
    int same = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (same < 5 && std::chrono::steady_clock::now() < deadline) {
      std::vector<ProcessSize> now;
      for (pid_t w : workers) now.push_back(SizeOf(w));
      bool equal = now.size() == last.size();
      for (size_t i = 0; equal && i < now.size(); ++i) {
        equal = now[i].threads == last[i].threads;
      }
      same = equal ? same + 1 : 0;
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return last;
  }

  // What the summaries of the imports so far add up to.
  struct Totals {
    int stored = 0, already = 0, failed = 0;
  };
  Totals Add() const {
    Totals t;
    static const std::regex counts(
        R"(import: \d+ details crawled, (\d+) products stored, (\d+) already stored, (\d+) failed)");
    const std::string out = service_->Stdout();
    for (std::sregex_iterator it(out.begin(), out.end(), counts), end;
         it != end; ++it) {
      t.stored += std::stoi((*it)[1].str());
      t.already += std::stoi((*it)[2].str());
      t.failed += std::stoi((*it)[3].str());
    }
    return t;
  }
};

TEST_F(ConcurrentImportsTest, TwoThenEightStoreEachProductOnce) {
  Shop shop(office_, {.pages = 3, .per_page = 10, .gallery = 1});
  int seen = 0;
  for (int n : {2, 8}) {
    db_->Exec("DELETE FROM product_image");
    db_->Exec("DELETE FROM product");
    Start(Options({0, 1, 2, 3}, 10));
    EXPECT_THAT(ImportsAtOnce(n), Each("30")) << n << " at once";
    WaitForSummaries(n);
    const Totals t = Add();
    EXPECT_EQ(t.stored, 30) << n << " at once";
    EXPECT_EQ(t.already, 30 * (n - 1)) << n << " at once";
    EXPECT_EQ(t.failed, 0) << n << " at once";
    EXPECT_EQ(Count("SELECT COUNT(*) FROM product"), 30);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM product_image"),
              30 * shop.rows_per_product());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM (SELECT product_id, image_url, "
                    "is_main FROM product_image GROUP BY 1, 2, 3 HAVING "
                    "COUNT(*) > 1) twice"),
              0);
    ExpectNothingHalfStored(shop.rows_per_product());
    ExpectEveryRowsFileWhole(1000);
    seen += n;
  }
}

TEST_F(ConcurrentImportsTest, AFloodOf200KeepsMemoryAndThreadsBounded) {
  Shop shop(office_, {.pages = 1, .per_page = 5, .gallery = 1});
  Start(Options({0, 1, 2, 3}, 10));
  const std::vector<pid_t> workers = service_->ChildPids();
  ASSERT_EQ(workers.size(), 4u);
  // The banner is out before every worker serves; until then the port's
  // connections go to those that do.
  (void)Settled(workers);
  std::vector<ProcessSize> most(workers.size()), after;

  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      for (size_t i = 0; i < workers.size(); ++i) {
        ProcessSize now = SizeOf(workers[i]);
        most[i].rss_kib = std::max(most[i].rss_kib, now.rss_kib);
        most[i].threads = std::max(most[i].threads, now.threads);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto started = std::chrono::steady_clock::now();
  const Rows bodies = ImportsAtOnce(200);
  const auto took = std::chrono::steady_clock::now() - started;
  done = true;
  watch.join();

  EXPECT_THAT(bodies, Each("5"));
  WaitForSummaries(200);
  // What stays once the flood is over: the threads imports run on among
  // them.
  for (pid_t w : workers) after.push_back(SizeOf(w));
  const Totals t = Add();
  EXPECT_EQ(t.stored, 5);
  EXPECT_EQ(t.already + t.failed, 995);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM product"), 5);
  ExpectNothingHalfStored(shop.rows_per_product());
  for (size_t i = 0; i < workers.size(); ++i) {
    // The imports beyond the few that run at once wait for their turn
    // without a thread of their own; those that run one request at a time
    // have one for their store and one for their detail lane.
    EXPECT_LE(most[i].threads,
              after[i].threads + 2 * controller::kImportsAtOnce)
        << "worker " << i;
    EXPECT_LE(after[i].threads, 8 + controller::kImportsAtOnce)
        << "worker " << i;
    EXPECT_LT(most[i].rss_kib - after[i].rss_kib, 32 * 1024) << "worker " << i;
    std::cout << "worker " << i << ": after the flood " << after[i].rss_kib
              << " KiB, " << after[i].threads << " threads; at most "
              << most[i].rss_kib << " KiB, " << most[i].threads << " threads\n";
  }
  std::cout
      << "200 imports took "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms\n";
}

}  // namespace
}  // namespace drill
