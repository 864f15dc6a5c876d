// A product's transaction picked as the victim of a deadlock on a plain
// server: a second connection holds what the store needs next and asks for
// the product's row, which the store holds.
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "faults/drill.hpp"
#include "platform/orm/db.hpp"

namespace drill {
namespace {

namespace orm = platform::orm;
using ::testing::Contains;
using ::testing::HasSubstr;

class DeadlockTest : public DrillTest {
 protected:
  void SetUp() override { MakeCatalogue(); }

  // The product directories below media/, as their ids: all but the
  // worker's hidden directory of part files.
  std::set<std::string> MediaDirs() const {
    std::set<std::string> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(
             service_->dir().path() / "media/images/goods_library", ec)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with(".parts-")) found.insert(name);
    }
    return found;
  }

  // Runs `sql` on `tx`; a failure fails the test.
  static void Run(const orm::DB& tx, const std::string& sql) {
    orm::RunOutcome out = tx.Run(orm::Statement{sql, {}}, true, nullptr);
    EXPECT_FALSE(out.err) << sql << ": " << out.err.ToString();
  }
};

TEST_F(DeadlockTest, TheVictimIsStoredAgainWholeAndTheImportGoesOn) {
  Shop shop(office_, {.pages = 1, .per_page = 4, .gallery = 1});
  // Rows the other transaction writes first, so that it weighs more than
  // the store's and the server picks the store's as the victim.
  db_->Exec("CREATE TABLE ballast (id INT PRIMARY KEY)");
  std::string ballast = "INSERT INTO ballast VALUES (0)";
  for (int i = 1; i < 200; ++i) ballast += ",(" + std::to_string(i) + ")";
  auto [other_db, open_err] = orm::Open(db_->Description(), orm::Config());
  ASSERT_FALSE(open_err) << open_err.ToString();

  std::thread other;
  std::atomic<bool> holding{false};
  std::atomic<bool> started{false};
  // While product 2's main picture downloads, its row is in and
  // uncommitted.
  shop.OnPicture(2, 0, [&] {
    if (started.exchange(true)) return;
    other = std::thread([&] {
      auto [tx, err] = other_db.Begin();
      ASSERT_FALSE(err) << err.ToString();
      Run(tx, ballast);
      // Every picture row and the gap after the last: the store's next
      // row waits for this transaction.
      Run(tx, "SELECT id FROM product_image FOR UPDATE");
      holding = true;
      while (db_->Value("SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                        "WHERE DB = '" +
                        db_->name() +
                        "' AND INFO LIKE 'INSERT INTO `product_image`%'") ==
             "0") {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // And now this one waits for the store's product row: a deadlock.
      Run(tx, "SELECT id FROM product FOR UPDATE");
      EXPECT_FALSE(tx.Rollback());
    });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  Start(Options());

  HttpReply reply = GetData();
  other.join();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "4");
  const Rows err = ErrLines();
  const std::string victim =
      "transaction rolled back by the server: Error 1213 (40001): Deadlock "
      "found when trying to get lock; try restarting transaction";
  EXPECT_THAT(err, Contains(HasSubstr("创建 ProductImage 失败: " + victim)));
  EXPECT_THAT(err, Contains("提交事务失败: " + victim));
  // Stored again from the start: every product once and whole.
  EXPECT_THAT(Summaries(),
              ::testing::ElementsAre(SummaryOf(4, 4, 0, 0, 12, 0)));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM product"), 4);
  ExpectNothingHalfStored(shop.rows_per_product());
  ExpectEveryRowsFileWhole(1000);
  // No directory of the rolled-back try: one per stored product.
  const Rows ids = db_->Column("SELECT id FROM product");
  EXPECT_EQ(MediaDirs(), std::set<std::string>(ids.begin(), ids.end()));
}

}  // namespace
}  // namespace drill
