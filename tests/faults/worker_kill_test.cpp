// A worker killed with SIGKILL in the middle of an import: the service
// ends with status 1, and a restarted one stores the rest, nothing twice.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>

#include "faults/drill.hpp"

namespace drill {
namespace {

class WorkerKillTest : public DrillTest {
 protected:
  void SetUp() override { MakeCatalogue(); }
};

TEST_F(WorkerKillTest, TheServiceEndsAndARestartStoresNothingTwice) {
  Shop shop(office_, {.pages = 2, .per_page = 6, .gallery = 2});
  std::atomic<pid_t> worker{0};
  shop.OnPicture(5, 1, [&worker] {
    if (pid_t pid = worker.exchange(0)) ::kill(pid, SIGKILL);
  });
  Start(Options({0}));
  ASSERT_EQ(service_->ChildPids().size(), 1u);
  worker = service_->ChildPids()[0];

  test_support::HttpConnection conn(port_);
  conn.Send("GET /data HTTP/1.1\r\nHost: x\r\n\r\n");
  auto status = service_->WaitForExit(std::chrono::seconds(30));
  ASSERT_TRUE(status) << "the service did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  // Products 0 to 4 were committed; product 5's transaction died with its
  // connection.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM product"), 5);
  ExpectNothingHalfStored(shop.rows_per_product());

  std::unique_ptr<Service> first = std::move(service_);
  Start(Options({0, 1}));
  EXPECT_EQ(GetData().body, "12");
  EXPECT_EQ(Summaries().back(), SummaryOf(12, 7, 5, 0, 28, 0));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM product"), 12);
  ExpectNothingHalfStored(shop.rows_per_product());
  ExpectEveryRowsFileWhole(1000, {first->dir().path(), service_->dir().path()});
}

}  // namespace
}  // namespace drill
