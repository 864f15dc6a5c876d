// The catalogue's server goes away in the middle of an import: stopped and
// started again, or paused and resumed. Each drill runs a server of its
// own, so the shared test server keeps serving the other tests.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "faults/drill.hpp"

namespace drill {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

class DatabaseOutageTest : public DrillTest {
 protected:
  void SetUp() override {
    own_ = std::make_unique<test_support::OwnMariaDb>();
    ASSERT_TRUE(own_->ok());
    MakeCatalogue(own_->settings());
  }
};

TEST_F(DatabaseOutageTest, StoppedAndStartedAgainLeavesNoProductHalfStored) {
  Shop shop(office_, {.pages = 2, .per_page = 6, .gallery = 2});
  // The server goes down while product 4 stores its pictures: after its
  // main picture's rows, before the next one's.
  std::atomic<bool> stopped{false};
  shop.OnPicture(4, 1, [this, &stopped] {
    if (!stopped.exchange(true)) own_->Stop();
  });
  Start(Options());

  HttpReply first = GetData();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "12");
  const Rows err = ErrLines();
  EXPECT_THAT(err, Contains(HasSubstr("创建 ProductImage 失败: ")));
  EXPECT_THAT(err, Contains(HasSubstr("提交事务失败: ")));
  EXPECT_THAT(err, Contains(HasSubstr("保存商品失败: ")));
  EXPECT_THAT(Summaries(),
              ::testing::ElementsAre(SummaryOf(12, 4, 0, 8, 16, 4)));

  ASSERT_TRUE(own_->Start());
  ExpectNothingHalfStored(shop.rows_per_product());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM product"), 4);

  // The same service, its pool's connections all dead: the next import
  // stores the rest.
  EXPECT_EQ(GetData().body, "12");
  EXPECT_EQ(Summaries().back(), SummaryOf(12, 8, 4, 0, 32, 0));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM product"), 12);
  ExpectNothingHalfStored(shop.rows_per_product());
  ExpectEveryRowsFileWhole(1000);
}

TEST_F(DatabaseOutageTest, StartedAgainWithinTheImportTheRestIsStoredAtOnce) {
  Shop shop(office_, {.pages = 2, .per_page = 6, .gallery = 2});
  // Down and up again while product 4's second picture downloads, after
  // its main picture's rows: the product's own connection is gone (its
  // store ends there), every pooled one is dead, and the products after it
  // find fresh ones.
  std::atomic<bool> restarted{false};
  shop.OnPicture(4, 1, [this, &restarted] {
    if (restarted.exchange(true)) return;
    own_->Stop();
    EXPECT_TRUE(own_->Start());
  });
  Start(Options());
  EXPECT_EQ(GetData().body, "12");
  EXPECT_THAT(ErrLines(), Contains(HasSubstr("提交事务失败: ")));
  EXPECT_THAT(Summaries(),
              ::testing::ElementsAre(SummaryOf(12, 11, 0, 1, 44, 4)));
  ExpectNothingHalfStored(shop.rows_per_product());
  EXPECT_EQ(GetData().body, "12");
  EXPECT_EQ(Summaries().back(), SummaryOf(12, 1, 11, 0, 4, 0));
  ExpectNothingHalfStored(shop.rows_per_product());
  ExpectEveryRowsFileWhole(1000);
}

TEST_F(DatabaseOutageTest, PausedServerCostsItsTimeOutsAndTheImportEnds) {
  Shop shop(office_, {.pages = 1, .per_page = 6, .gallery = 1});
  std::atomic<bool> paused{false};
  shop.OnPicture(2, 1, [this, &paused] {
    if (!paused.exchange(true)) own_->Pause();
  });
  ServiceOptions o = Options();
  o.mysql_extra = "connect_timeout = 1\nread_timeout = 1\nwrite_timeout = 1\n";
  Start(o);

  const auto started = std::chrono::steady_clock::now();
  HttpReply first = GetData();
  const auto took = std::chrono::steady_clock::now() - started;
  own_->Resume();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "6");
  // Product 2's statement and each later product's first statement (and
  // its one retry on a fresh connection) wait a time-out or two each.
  EXPECT_LT(took, std::chrono::seconds(30));
  const Rows err = ErrLines();
  EXPECT_THAT(err, Contains(HasSubstr("创建 ProductImage 失败: ")));
  EXPECT_THAT(err, Contains(HasSubstr("保存商品失败: ")));
  ASSERT_EQ(Summaries().size(), 1u);
  EXPECT_THAT(Summaries()[0], HasSubstr("import: 6 details crawled, 2 "
                                        "products stored, 0 already stored, "
                                        "4 failed"));
  ExpectNothingHalfStored(shop.rows_per_product());

  // The resumed server first rolls back what the abandoned sessions left
  // open, and their row locks would make the next import's statements wait
  // past the drill's one-second time-outs.
  for (int i = 0; i < 200 && Count("SELECT COUNT(*) FROM "
                                   "information_schema.INNODB_TRX") > 0;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(GetData().body, "6");
  EXPECT_EQ(Summaries().back(), SummaryOf(6, 4, 2, 0, 12, 0));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM product"), 6);
  ExpectNothingHalfStored(shop.rows_per_product());
  ExpectEveryRowsFileWhole(1000);
}

}  // namespace
}  // namespace drill
