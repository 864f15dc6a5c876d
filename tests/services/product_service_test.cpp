// The store's paths that the end-to-end import cannot reach: a product
// whose lock another import keeps or the server refuses, an absent detail,
// the existence checks' edges and failure, a failed insert, an exception
// inside the transaction, a duplicate key from another writer.
#include "services/product_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>

#include "platform/orm/advisory_lock.hpp"
#include "support/backoffice.hpp"
#include "support/log_lines.hpp"
#include "support/scratch_db.hpp"
#include "support/shop.hpp"
#include "support/stderr_capture.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"

namespace services {
namespace {

namespace orm = platform::orm;

using test_support::MediaRoot;
using test_support::StderrCapture;

class ProductServiceTest : public test_support::StoreFixture {};

TEST_F(ProductServiceTest, AProductLockedByAnotherImportIsGivenUpWithALine) {
  ProductService store(
      db_, LockWait{std::chrono::milliseconds(1), std::chrono::milliseconds(10),
                    std::chrono::milliseconds(150)});
  auto [other, err] = db_.Hold();
  ASSERT_FALSE(err);
  ASSERT_TRUE(
      orm::TryLock(other, ProductLock(scratch_->name(), "tarvel_5", {})).first);

  beans::ProductBean bean;
  bean.Source = "5";
  bean.Name = "Five";
  ImportTally tally;
  StderrCapture err_capture;
  EXPECT_FALSE(store.SaveProduct(&bean, back_office_, &tally));
  std::vector<std::string> lines = err_capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("保存商品失败: another import has been storing "
                           "product tarvel_5 for 1[5-9][0-9].*ms; giving up "
                           "on it")))
      << lines[0];
  EXPECT_EQ(tally.failed, 1);
  EXPECT_EQ(scratch_->Value("SELECT COUNT(*) FROM product"), "0");
  // Waiting held no connection: only the other import's is in use.
  EXPECT_EQ(db_.ConnPool().first->GetStats().in_use, 1);
}

// Goods ids that the catalogue holds equal are one product: a store of one
// of them waits for the lock that another import holds for the other.
TEST_F(ProductServiceTest, IdsTheCatalogueHoldsEqualShareOneLock) {
  const struct {
    std::string held;
    std::string stored;
  } cases[] = {{"AB1", "ab1"}, {"pad01", "pad01 "}};
  for (const auto& c : cases) {
    ProductService store(db_, LockWait{std::chrono::milliseconds(1),
                                       std::chrono::milliseconds(10),
                                       std::chrono::milliseconds(100)});
    auto [other, err] = db_.Hold();
    ASSERT_FALSE(err);
    ASSERT_TRUE(
        orm::TryLock(other, ProductLock(scratch_->name(), "tarvel_" + c.held,
                                        SourceCollation{}))
            .first);
    beans::ProductBean bean;
    bean.Source = c.stored;
    bean.Name = "Same";
    ImportTally tally;
    StderrCapture err_capture;
    EXPECT_FALSE(store.SaveProduct(&bean, back_office_, &tally)) << c.stored;
    EXPECT_THAT(err_capture.Lines(),
                ::testing::ElementsAre(::testing::StartsWith(
                    "保存商品失败: another import has been storing product "
                    "tarvel_" +
                    c.stored + " for ")));
    EXPECT_EQ(tally.failed, 1) << c.stored;
    EXPECT_EQ(Count("product"), 0) << c.stored;
  }
}

TEST_F(ProductServiceTest, AnAbsentDetailIsLoggedAndNotStored) {
  ProductService store(db_);
  StderrCapture err_capture;
  EXPECT_FALSE(store.SaveProduct(nullptr, back_office_));
  EXPECT_EQ(err_capture.Lines(), std::vector<std::string>{"商品记录为空"});
}

TEST_F(ProductServiceTest, ExistenceChecksAskOnlyForWhatTheRecordHolds) {
  ProductService store(db_);
  models::Product empty;
  EXPECT_FALSE(store.IsExits(nullptr));
  EXPECT_FALSE(store.IsExits(&empty));  // no rows yet
  scratch_->Exec(
      "INSERT INTO product (name,barcode,category,keywords,thumb,source) "
      "VALUES ('N','B','c','k','t','tarvel_1')");
  // Nothing to compare: every row matches.
  EXPECT_TRUE(store.IsExits(&empty));
  models::Product same_source;
  same_source.Source = "tarvel_1";
  same_source.Name = "Renamed";
  EXPECT_FALSE(store.IsExits(&same_source));  // a new name is a new product
  same_source.Name = "N";
  EXPECT_TRUE(store.IsExits(&same_source));

  scratch_->Exec(
      "INSERT INTO product_image (product_id,image_url,is_main) VALUES "
      "(1,'/m/a.jpg',1)");
  EXPECT_TRUE(store.IsExitsProductImage(1, "/m/a.jpg"));
  EXPECT_FALSE(store.IsExitsProductImage(1, "/m/b.jpg"));
  EXPECT_FALSE(store.IsExitsProductImage(0, "/m/a.jpg"));
  EXPECT_FALSE(store.IsExitsProductImage(1, ""));
}

TEST_F(ProductServiceTest, AFailedInsertStoresNothingAndMakesNoDirectory) {
  ClearMedia();
  ProductService store(db_);
  beans::ProductBean bean = Goods("21");
  bean.Name = std::string(300, 'n');  // longer than the column
  ImportTally tally;
  StderrCapture err_capture;
  EXPECT_FALSE(store.SaveProduct(&bean, back_office_, &tally));
  EXPECT_EQ(err_capture.Lines(),
            std::vector<std::string>{
                "保存商品失败: Error 1406 (22001): Data too long for column "
                "'name' at row 1"});
  EXPECT_EQ(tally.failed, 1);
  EXPECT_EQ(tally.pictures_failed, 0);
  EXPECT_EQ(Count("product"), 0);
  EXPECT_THAT(MediaEntries(), ::testing::IsEmpty());
  EXPECT_EQ(db_.ConnPool().first->GetStats().in_use, 0);
}

TEST_F(ProductServiceTest, AFailedExistenceCheckInsertsNothing) {
  ProductService store(db_);
  beans::ProductBean bean = Goods("22");
  scratch_->Exec("RENAME TABLE product TO product_gone");
  ImportTally tally;
  StderrCapture err_capture;
  EXPECT_FALSE(store.SaveProduct(&bean, back_office_, &tally));
  // One line: no insert was tried, which would have failed and said so.
  EXPECT_EQ(
      err_capture.Lines(),
      std::vector<std::string>{"查询商品数量失败: Error 1146 (42S02): "
                               "Table '" +
                               scratch_->name() + ".product' doesn't exist"});
  EXPECT_EQ(tally.failed, 1);
  scratch_->Exec("RENAME TABLE product_gone TO product");
  EXPECT_EQ(Count("product"), 0);
}

TEST_F(ProductServiceTest,
       AnExceptionInTheTransactionRollsBackAndTakesItsFiles) {
  ClearMedia();
  // An older product's file stays, whatever happens to a new one.
  const auto older = MediaRoot() / "media/images/goods_library/999/a.jpg";
  std::filesystem::create_directories(older.parent_path());
  std::ofstream(older) << "older";
  int pictures = 0;
  StoreSeams seams;
  seams.before_picture = [&pictures](const orm::DB&,
                                     const models::ProductImage&) {
    if (++pictures == 2) throw std::runtime_error("picture step broke");
  };
  ProductService store(db_, LockWait{}, seams);
  beans::ProductBean bean = Goods("23");
  ImportTally tally;
  StderrCapture err_capture;
  try {
    store.SaveProduct(&bean, back_office_, &tally);
    ADD_FAILURE() << "the exception did not reach the caller";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "picture step broke");
  }
  EXPECT_EQ(err_capture.Lines(),
            std::vector<std::string>{"事务 panic，已回滚: picture step broke"});
  EXPECT_EQ(pictures, 2);  // the main picture was saved first
  EXPECT_EQ(Count("product"), 0);
  EXPECT_EQ(Count("product_image"), 0);
  EXPECT_THAT(MediaEntries(), ::testing::ElementsAre("999", "999/a.jpg"));
  EXPECT_EQ(tally.failed, 1);
  EXPECT_EQ(tally.pictures_failed, 2);
  EXPECT_EQ(tally.pictures_saved, 0);
  EXPECT_EQ(db_.ConnPool().first->GetStats().in_use, 0);
}

TEST_F(ProductServiceTest, ALockTheServerRefusesIsToldOnceAndStoresGoOn) {
  StoreSeams seams;
  seams.try_lock = [](const orm::DB&, const orm::LockName&) {
    return std::pair<bool, platform::Error>(
        false, platform::Error::WithDbCode(
                   1235,
                   "Error 1235 (42000): This version of MariaDB doesn't yet "
                   "support 'GET_LOCK in cluster (WSREP_ON=ON)'"));
  };
  ProductService store(db_, LockWait{}, seams);
  beans::ProductBean first = Goods("24");
  beans::ProductBean second = Goods("25");
  ImportTally tally;
  StderrCapture err_capture;
  EXPECT_TRUE(store.SaveProduct(&first, back_office_, &tally));
  EXPECT_TRUE(store.SaveProduct(&second, back_office_, &tally));
  EXPECT_FALSE(store.SaveProduct(&first, back_office_, &tally));
  EXPECT_EQ(
      err_capture.Lines(),
      (std::vector<std::string>{
          "the database server refuses GET_LOCK (Error 1235 (42000): This "
          "version of MariaDB doesn't yet support 'GET_LOCK in cluster "
          "(WSREP_ON=ON)'); storing products without the import lock: only a "
          "unique key on product (config/cluster.sql) keeps services on "
          "several nodes from storing one twice",
          "商品已存在: Goods 24"}));
  EXPECT_EQ(tally.stored, 2);
  EXPECT_EQ(tally.already, 1);
  EXPECT_EQ(tally.pictures_saved, 4);
  EXPECT_EQ(Count("product"), 2);
  EXPECT_EQ(db_.ConnPool().first->GetStats().in_use, 0);
}

// Another writer commits the same product between this store's existence
// check and its insert: with the unique key the insert fails with 1062,
// and the fresh check finds the other writer's row.
TEST_F(ProductServiceTest, ADuplicateKeyFromAnotherWriterCountsAsStored) {
  scratch_->Exec(
      "ALTER TABLE product ADD UNIQUE KEY identity (source, barcode, name)");
  beans::ProductBean bean = Goods("26");
  auto [other, begin_err] = db_.Begin();
  ASSERT_FALSE(begin_err);
  std::thread committer;
  StoreSeams seams;
  seams.try_lock =
      [&](const orm::DB& held,
          const orm::LockName& name) -> std::pair<bool, platform::Error> {
    // The other writer's row is in but not committed: the check does not
    // see it, the insert waits for it.
    EXPECT_FALSE(
        other
            .Run(orm::Statement{"INSERT INTO product (name,barcode,category,"
                                "keywords,thumb,source) VALUES ('Goods 26',"
                                "'B26','','','','tarvel_26')",
                                {}},
                 true, nullptr)
            .err);
    committer = std::thread([this, &other] {
      // The store's insert shows while it waits for the other's row.
      while (scratch_->Value("SELECT COUNT(*) FROM information_schema."
                             "PROCESSLIST WHERE DB = '" +
                             scratch_->name() +
                             "' AND INFO LIKE 'INSERT INTO `product`%'") ==
             "0") {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_FALSE(other.Commit());
    });
    return orm::TryLock(held, name);
  };
  ProductService store(db_, LockWait{}, seams);
  ImportTally tally;
  StderrCapture err_capture;
  EXPECT_FALSE(store.SaveProduct(&bean, back_office_, &tally));
  committer.join();
  EXPECT_THAT(err_capture.Lines(),
              ::testing::ElementsAre(
                  ::testing::StartsWith("保存商品失败: Error 1062 (23000): "
                                        "Duplicate entry 'tarvel_26-B26-"),
                  "商品已存在: Goods 26"));
  EXPECT_EQ(tally.already, 1);
  EXPECT_EQ(tally.failed, 0);
  EXPECT_EQ(Count("product"), 1);
  EXPECT_EQ(Count("product_image"), 0);
}

// A statement that fails and leaves the transaction open changes nothing
// for the rest: the main picture's row commits and counts as saved.
TEST_F(ProductServiceTest, AFailedThumbnailKeepsTheCommittedPictureSaved) {
  scratch_->Exec(
      "CREATE TRIGGER no_thumb BEFORE UPDATE ON product FOR EACH ROW SIGNAL "
      "SQLSTATE '45000' SET MESSAGE_TEXT = 'no thumbnail'");
  ProductService store(db_);
  beans::ProductBean bean = Goods("27");
  ImportTally tally;
  StderrCapture err_capture;
  EXPECT_TRUE(store.SaveProduct(&bean, back_office_, &tally));
  const std::string id = scratch_->Value("SELECT id FROM product");
  EXPECT_EQ(err_capture.Lines(),
            std::vector<std::string>{
                "更新商品缩略图失败: Error 1644 (45000): no thumbnail, "
                "ProductID: " +
                id});
  EXPECT_EQ(tally.stored, 1);
  EXPECT_EQ(tally.pictures_saved, 2);
  EXPECT_EQ(tally.pictures_failed, 0);
  EXPECT_EQ(Count("product_image"), 2);
  EXPECT_EQ(scratch_->Value("SELECT thumb FROM product"),
            "http://" + office_.host() + "/data/attachment/27/a.jpg");
}

// How many requests the back office had for picture `path`.
int PictureRequests(const test_support::BackOffice& office,
                    const std::string& path) {
  int n = 0;
  for (const auto& r : office.Requests()) {
    if (r.path == "/data/attachment/" + path) ++n;
  }
  return n;
}

// The server ends the product's transaction without an error number, as a
// Galera node does to an idle transaction that a replicated write aborts:
// nothing more of that try is sent or downloaded, its commit fails, and the
// fresh check, which finds nothing, stores the product again.
TEST_F(ProductServiceTest, ATransactionEndedWithoutAWordIsStoredAgain) {
  int pictures = 0;
  StoreSeams seams;
  seams.before_picture = [&pictures](const orm::DB& tx,
                                     const models::ProductImage&) {
    // Behind the store's back, before the first try's second picture.
    if (++pictures == 2) (void)tx.Run({"ROLLBACK", {}}, false, nullptr);
  };
  ProductService store(db_, LockWait{}, seams);
  beans::ProductBean bean = Goods("31");
  office_.ClearRecord();
  ImportTally tally;
  StderrCapture err_capture;
  EXPECT_TRUE(store.SaveProduct(&bean, back_office_, &tally));
  const std::string ended =
      "transaction rolled back by the server: the statement ended the "
      "transaction: the server has none open after it";
  EXPECT_EQ(err_capture.Lines(),
            (std::vector<std::string>{"查询商品数量失败: " + ended,
                                      "提交事务失败: " + ended}));
  EXPECT_EQ(PictureRequests(office_, "31/a.jpg"), 2);
  EXPECT_EQ(PictureRequests(office_, "31/b.jpg"), 1);  // the second try's
  EXPECT_EQ(tally.stored, 1);
  EXPECT_EQ(tally.failed, 0);
  EXPECT_EQ(tally.pictures_saved, 2);
  EXPECT_EQ(tally.pictures_failed, 0);
  EXPECT_EQ(Count("product"), 1);
  EXPECT_EQ(Count("product_image"), 2);
}

// A commit that fails for a lost connection is no conflict: the product
// fails, and of its pictures those that its checks found stored already
// count neither as saved nor as failed.
TEST_F(ProductServiceTest, AFailedCommitCountsThePicturesItHandledAsFailed) {
  ClearMedia();
  beans::ProductBean bean = Goods("32");
  bean.ImageList.push_back("32/c.jpg");
  shop_.Picture("32/c.jpg", "third of 32");
  int pictures = 0;
  StoreSeams seams;
  seams.before_picture = [&](const orm::DB& tx,
                             const models::ProductImage& image) {
    ++pictures;
    if (pictures == 2) {
      // The second picture's check finds a row of its own.
      EXPECT_FALSE(tx.Run({"INSERT INTO product_image (product_id,image_url,"
                           "is_main) SELECT MAX(id), ?, 0 FROM product",
                           {image.ImageURL}},
                          true, nullptr)
                       .err);
    } else if (pictures == 3) {
      std::int64_t id = 0;
      const orm::RowSink read = [&id](const std::vector<std::string>&,
                                      std::vector<orm::Value>& values) {
        return orm::FromValue(values.at(0), id);
      };
      ASSERT_FALSE(tx.Run({"SELECT CONNECTION_ID()", {}}, false, &read).err);
      scratch_->Exec("KILL CONNECTION " + std::to_string(id));
    }
  };
  ProductService store(db_, LockWait{}, seams);
  ImportTally tally;
  StderrCapture err_capture;
  EXPECT_FALSE(store.SaveProduct(&bean, back_office_, &tally));
  const std::string lost =
      "transaction rolled back by the server: Error 2013 (HY000): Lost "
      "connection to server during query";
  EXPECT_EQ(err_capture.Lines(),
            (std::vector<std::string>{
                "查询商品数量失败: " + lost, "提交事务失败: " + lost,
                // The lock went with the connection.
                "releasing the import lock of a product failed: Error 2006 "
                "(HY000): Server has gone away"}));
  EXPECT_EQ(tally.failed, 1);
  EXPECT_EQ(tally.pictures_saved, 0);
  EXPECT_EQ(tally.pictures_failed, 2);  // of three, one found stored
  EXPECT_EQ(Count("product"), 0);
  EXPECT_THAT(MediaEntries(), ::testing::IsEmpty());
}

// Kills the connection that `tx` runs on: its transaction can commit no
// more, as a store that lost a conflict on a cluster.
void KillConnectionOf(const orm::DB& tx, const test_support::ScratchDb& db) {
  std::int64_t id = 0;
  const orm::RowSink read = [&id](const std::vector<std::string>&,
                                  std::vector<orm::Value>& values) {
    return orm::FromValue(values.at(0), id);
  };
  ASSERT_FALSE(tx.Run({"SELECT CONNECTION_ID()", {}}, false, &read).err);
  db.Exec("KILL CONNECTION " + std::to_string(id));
}

// Two stores get one product id, as on a Galera cluster whose membership
// changes; their pictures want the same paths. The store that commits
// keeps every file its rows name, with its own bytes, whichever store put
// its file in place first; the other one's picture fails instead of
// replacing that file, and the store that does not commit removes only
// what it put in place.
TEST_F(ProductServiceTest, TwoStoresOfOneIdKeepToTheirOwnFiles) {
  scratch_->Exec(
      "ALTER TABLE product MODIFY id bigint unsigned NOT NULL DEFAULT 0, DROP "
      "PRIMARY KEY;"
      "CREATE TRIGGER one_id BEFORE INSERT ON product FOR EACH ROW SET "
      "NEW.id = 419");
  const std::string dir = "/media/images/goods_library/419/";
  for (bool loser_first : {false, true}) {
    SCOPED_TRACE(loser_first ? "the loser puts its file first"
                             : "the winner puts its file first");
    ClearMedia();
    scratch_->Exec("DELETE FROM product; DELETE FROM product_image");
    const beans::ProductBean winner = Goods("51");
    // Without a main picture: the thumbnail's update would lock the other
    // store's row of the same id, which only a table without its primary
    // key lets in.
    beans::ProductBean loser = Goods("52");
    loser.Thumb.clear();
    loser.ImageList = {"52/a.jpg", "52/b.jpg"};
    std::promise<void> loser_placed, winner_done;
    std::shared_future<void> done = winner_done.get_future().share();
    int pictures = 0;
    StoreSeams seams;
    seams.before_picture = [&](const orm::DB& tx, const models::ProductImage&) {
      if (++pictures != 2) return;  // the first picture is in place
      loser_placed.set_value();
      done.wait();
      KillConnectionOf(tx, *scratch_);
    };
    ProductService losing(db_, LockWait{}, seams);
    ProductService winning(db_);
    ImportTally lost, won;
    StderrCapture err_capture;
    std::thread other;
    if (loser_first) {
      other =
          std::thread([&] { losing.SaveProduct(&loser, back_office_, &lost); });
      loser_placed.get_future().wait();
      EXPECT_TRUE(winning.SaveProduct(&winner, back_office_, &won));
      winner_done.set_value();
    } else {
      EXPECT_TRUE(winning.SaveProduct(&winner, back_office_, &won));
      winner_done.set_value();
      other =
          std::thread([&] { losing.SaveProduct(&loser, back_office_, &lost); });
    }
    other.join();

    const std::string second = loser_first ? "51" : "52";
    EXPECT_THAT(err_capture.Lines(),
                ::testing::Contains("保存图片失败: 创建文件失败: rename to " +
                                    (MediaRoot() / dir.substr(1)).string() +
                                    "a.jpg: File exists, URL: http://" +
                                    office_.host() + "/data/attachment/" +
                                    second + "/a.jpg"));
    EXPECT_EQ(won.stored, 1);
    EXPECT_EQ(lost.failed, 1);
    EXPECT_EQ(won.pictures_saved + won.pictures_failed, 2);
    EXPECT_EQ(won.pictures_failed, loser_first ? 1 : 0);
    // Every row is the winner's, and its file holds the winner's bytes.
    const std::vector<std::string> rows =
        scratch_->Column("SELECT image_url FROM product_image");
    EXPECT_EQ(rows.size(), loser_first ? 1u : 2u);
    for (const std::string& row : rows) {
      const std::string name = row.substr(dir.size());
      EXPECT_EQ(test_support::ReadFile(MediaRoot() / row.substr(1)),
                (name == "a.jpg" ? "main of 51" : "more of 51"))
          << row;
    }
    EXPECT_EQ(MediaEntries().size(), 1 + rows.size());  // the directory too
  }
}

// A lock try that fails with an error a second try may clear is tried once
// more after the short wait of a busy lock; a second such failure, or any
// other, costs the product.
TEST_F(ProductServiceTest, ALockTryThatMayPassOnRetryIsTriedOnceMore) {
  const platform::Error deadlock = platform::Error::WithDbCode(
      1213,
      "Error 1213 (40001): Deadlock found when trying to get lock; try "
      "restarting transaction");
  const platform::Error no_table = platform::Error::WithDbCode(
      1146, "Error 1146 (42S02): Table 'x' doesn't exist");
  const struct {
    std::vector<platform::Error> failures;  // before the real tries
    int tries;
    bool stored;
  } cases[] = {
      {{deadlock}, 2, true},
      {{deadlock, deadlock}, 2, false},
      {{no_table}, 1, false},
  };
  int id = 40;
  for (const auto& c : cases) {
    int tries = 0;
    StoreSeams seams;
    seams.try_lock = [&](const orm::DB& held, const orm::LockName& name) {
      if (tries++ < static_cast<int>(c.failures.size())) {
        return std::pair<bool, platform::Error>(false, c.failures[tries - 1]);
      }
      return orm::TryLock(held, name);
    };
    ProductService store(db_, LockWait{}, seams);
    beans::ProductBean bean = Goods(std::to_string(++id));
    ImportTally tally;
    StderrCapture err_capture;
    EXPECT_EQ(store.SaveProduct(&bean, back_office_, &tally), c.stored) << id;
    const std::vector<std::string> lines = err_capture.Lines();
    EXPECT_EQ(tries, c.tries) << id;
    if (c.stored) {
      EXPECT_THAT(lines, ::testing::IsEmpty()) << id;
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{"保存商品失败: " +
                                                c.failures.back().ToString()})
          << id;
      EXPECT_EQ(tally.failed, 1) << id;
    }
  }
}

TEST(MediaDir, IsTheMediaBaseAndTheIdInTheFixedForm) {
  EXPECT_EQ(MediaDir(42), "//media/images/goods_library//42/");
}

}  // namespace
}  // namespace services
