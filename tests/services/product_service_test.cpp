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
  const auto failure = [](unsigned code) {
    return platform::Error::WithDbCode(
        code, "Error " + std::to_string(code) + " (HY000): lock try failed");
  };
  const struct {
    std::vector<unsigned> failures;  // before the real tries
    int tries;
    bool stored;
  } cases[] = {
      {{1213}, 2, true},  // a deadlock the server resolved against it
      {{1205}, 2, true},  // a lock wait that timed out
      {{1047}, 2, true},  // a cluster node not ready yet
      {{2006}, 2, true},  // a connection gone...
      {{2013}, 2, true},  // ...or lost: the next try takes another
      {{1213, 1213}, 2, false}, {{2013, 1205}, 2, false}, {{1146}, 1, false},
  };
  const LockWait wait{std::chrono::milliseconds(100),
                      std::chrono::milliseconds(100), std::chrono::minutes(1)};
  int id = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures.front());
    std::vector<std::chrono::steady_clock::time_point> tried;
    StoreSeams seams;
    seams.try_lock = [&](const orm::DB& held, const orm::LockName& name) {
      tried.push_back(std::chrono::steady_clock::now());
      if (tried.size() <= c.failures.size()) {
        return std::pair<bool, platform::Error>(
            false, failure(c.failures[tried.size() - 1]));
      }
      return orm::TryLock(held, name);
    };
    ProductService store(db_, wait, seams);
    beans::ProductBean bean = Goods(std::to_string(++id));
    ImportTally tally;
    StderrCapture err_capture;
    EXPECT_EQ(store.SaveProduct(&bean, back_office_, &tally), c.stored) << id;
    const std::vector<std::string> lines = err_capture.Lines();
    ASSERT_EQ(static_cast<int>(tried.size()), c.tries);
    if (c.tries == 2) {
      EXPECT_GE(tried[1] - tried[0], wait.first_retry);
    }
    if (c.stored) {
      EXPECT_THAT(lines, ::testing::IsEmpty());
      EXPECT_EQ(tally.stored, 1);
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{
                           "保存商品失败: " +
                           failure(c.failures[c.tries - 1]).ToString()});
      EXPECT_EQ(tally.failed, 1);
    }
    EXPECT_EQ(db_.ConnPool().first->GetStats().in_use, 0);
  }
}

// Both tries of a product lose to another writer: each time the server
// ends the transaction behind the store's back, and the fresh check finds
// nobody's row. The store tries twice at most: the second loss costs the
// product, its pictures count failed once, and neither try's files stay.
TEST_F(ProductServiceTest, ASecondLostConflictFailsTheProductAndTakesItsFiles) {
  int pictures = 0;
  StoreSeams seams;
  seams.before_picture = [&pictures](const orm::DB& tx,
                                     const models::ProductImage&) {
    // Before each try's second picture: the first is in place by then.
    if (++pictures % 2 == 0) (void)tx.Run({"ROLLBACK", {}}, false, nullptr);
  };
  ProductService store(db_, LockWait{}, seams);
  beans::ProductBean bean = Goods("33");
  ImportTally tally;
  StderrCapture err_capture;
  EXPECT_FALSE(store.SaveProduct(&bean, back_office_, &tally));
  const std::string ended =
      "transaction rolled back by the server: the statement ended the "
      "transaction: the server has none open after it";
  const std::vector<std::string> one_try = {"查询商品数量失败: " + ended,
                                            "提交事务失败: " + ended};
  std::vector<std::string> two_tries = one_try;
  two_tries.insert(two_tries.end(), one_try.begin(), one_try.end());
  EXPECT_EQ(err_capture.Lines(), two_tries);
  EXPECT_EQ(pictures, 4);
  EXPECT_EQ(tally.stored, 0);
  EXPECT_EQ(tally.failed, 1);
  EXPECT_EQ(tally.pictures_saved, 0);
  EXPECT_EQ(tally.pictures_failed, 2);
  EXPECT_EQ(Count("product"), 0);
  EXPECT_EQ(Count("product_image"), 0);
  EXPECT_THAT(MediaEntries(), ::testing::IsEmpty());
  EXPECT_EQ(db_.ConnPool().first->GetStats().in_use, 0);
}

// One product's store run step by step, as an import's stations run it:
// what each step leaves for the next, seen from outside the store (another
// connection, the files below the media base, the back office's record).
class StoreStepsTest : public ProductServiceTest {
 protected:
  // Whether another connection could take the lock of goods `id` now.
  bool LockIsFree(const std::string& id) const {
    auto [other, err] = db_.Hold();
    EXPECT_FALSE(err);
    const orm::LockName name =
        ProductLock(scratch_->name(), "tarvel_" + id, {});
    auto [got, lock_err] = orm::TryLock(other, name);
    EXPECT_FALSE(lock_err) << lock_err.ToString();
    if (got) {
      EXPECT_FALSE(orm::Unlock(other, name));
    }
    other.Release();
    return got;
  }
  int InUse() const { return db_.ConnPool().first->GetStats().in_use; }
  // The picture files below the media base, each without its product's
  // directory.
  static std::vector<std::string> PictureFiles() {
    std::vector<std::string> files;
    for (const std::string& entry : MediaEntries()) {
      const size_t slash = entry.find('/');
      if (slash != std::string::npos && !entry.starts_with(".parts-")) {
        files.push_back(entry.substr(slash + 1));
      }
    }
    return files;
  }
  std::string Attachment(const std::string& path) const {
    return "http://" + office_.host() + "/data/attachment/" + path;
  }

  PictureDownloads pictures_{back_office_};
  platform::log::Lines lines_ = platform::log::Lines::Immediate();
};

// Lock holds the product's lock on one connection, which Unlock gives back
// with the lock; a store that Lock ended holds neither, and its later
// steps do nothing.
TEST_F(StoreStepsTest, LockHoldsTheLockAndAConnectionUntilUnlock) {
  const beans::ProductRecords goods =
      beans::ConvertProduct(Goods("70"), back_office_.host);
  StoreSeams refused;
  refused.try_lock = [](const platform::orm::DB&,
                        const platform::orm::LockName&) {
    return std::pair<bool, platform::Error>(false, platform::Error("refused"));
  };
  const struct {
    const char* name;
    StoreSeams seams;
    std::vector<std::string> lines;
    bool locked;
  } cases[] = {
      {"goods", {}, {}, true},
      {"lock refused", refused, {"保存商品失败: refused"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProductService service(db_, LockWait{}, c.seams);
    scratch_->Exec("DELETE FROM product; DELETE FROM product_image");
    StderrCapture err_capture;
    auto store = service.NewStore(goods, pictures_, lines_);
    store->Lock();
    EXPECT_EQ(err_capture.Lines(), c.lines);
    EXPECT_EQ(InUse(), c.locked ? 1 : 0);
    EXPECT_EQ(LockIsFree("70"), !c.locked);
    store->Check();
    store->Insert();
    store->FirstPicture();
    store->SavePictures();
    store->Commit();
    EXPECT_EQ(InUse(), c.locked ? 1 : 0);
    EXPECT_EQ(LockIsFree("70"), !c.locked);
    store->Unlock();
    EXPECT_EQ(InUse(), 0);
    EXPECT_TRUE(LockIsFree("70"));
    EXPECT_EQ(store->committed(), c.locked);
    EXPECT_EQ(store->tally().failed, c.locked ? 0 : 1);
    EXPECT_EQ(Count("product"), c.locked ? 1 : 0);
  }
}

// Check ends the store of a product that the catalogue holds already, as
// the catalogue compares its ids; one whose name changed is a new one.
TEST_F(StoreStepsTest, CheckEndsTheStoreOfAProductTheCatalogueHolds) {
  ProductService service(db_);
  const struct {
    const char* stored_source;
    const char* stored_name;
    bool already;
  } cases[] = {
      {"tarvel_71", "Goods 71", true},
      {"TARVEL_71 ", "Goods 71", true},
      {"tarvel_71", "Goods 71 renamed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored_source) + "|" + c.stored_name);
    scratch_->Exec("DELETE FROM product");
    scratch_->Exec(
        "INSERT INTO product (name,barcode,category,keywords,thumb,source) "
        "VALUES ('" +
        std::string(c.stored_name) + "','B71','','','','" + c.stored_source +
        "')");
    beans::ProductBean bean = Goods("71");
    StderrCapture err_capture;
    const beans::ProductRecords records =
        beans::ConvertProduct(bean, back_office_.host);
    auto store = service.NewStore(records, pictures_, lines_);
    store->Lock();
    store->Check();
    store->Insert();
    EXPECT_EQ(store->inserted(), !c.already);
    EXPECT_EQ(err_capture.Lines(),
              c.already ? std::vector<std::string>{"商品已存在: Goods 71"}
                        : std::vector<std::string>{});
    EXPECT_EQ(store->tally().already, c.already ? 1 : 0);
    store->Unlock();
  }
}

// Insert puts the row in the product's own transaction: nobody sees it
// before the commit. A row the columns cannot hold fails the product with
// nothing begun.
TEST_F(StoreStepsTest, InsertPutsTheRowInATransactionOfItsOwn) {
  ProductService service(db_);
  const struct {
    size_t name_bytes;
    bool inserted;
  } cases[] = {{20, true}, {300, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name_bytes);
    ClearMedia();
    beans::ProductBean bean = Goods(std::to_string(c.name_bytes));
    bean.Name = std::string(c.name_bytes, 'n');
    StderrCapture err_capture;
    const beans::ProductRecords records =
        beans::ConvertProduct(bean, back_office_.host);
    auto store = service.NewStore(records, pictures_, lines_);
    store->Lock();
    store->Check();
    store->Insert();
    EXPECT_EQ(store->inserted(), c.inserted);
    EXPECT_EQ(Count("product"), 0);
    EXPECT_EQ(err_capture.Lines().size(), c.inserted ? 0u : 1u);
    store->FirstPicture();
    store->SavePictures();
    store->Commit();
    store->Unlock();
    EXPECT_EQ(store->committed(), c.inserted);
    EXPECT_EQ(Count("product"), c.inserted ? 1 : 0);
    EXPECT_EQ(PictureFiles().size(), c.inserted ? 2u : 0u);
    scratch_->Exec("DELETE FROM product; DELETE FROM product_image");
  }
}

// FirstPicture fetches the pictures up to the first that has a row to
// write, and no further: a picture that fails is told there and the next
// one is fetched in its stead.
TEST_F(StoreStepsTest, FirstPictureFetchesUpToTheFirstThatSaves) {
  ProductService service(db_);
  const struct {
    std::vector<std::string> missing;
    std::vector<std::string> fetched;  // by FirstPicture, in order
    std::vector<std::string> files;    // after it
  } cases[] = {
      {{}, {"a.jpg"}, {"a.jpg"}},
      {{"a.jpg"}, {"a.jpg", "b.jpg"}, {"b.jpg"}},
      {{"a.jpg", "b.jpg"}, {"a.jpg", "b.jpg"}, {}},
  };
  int id = 72;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing.size());
    ClearMedia();
    scratch_->Exec("DELETE FROM product; DELETE FROM product_image");
    const std::string goods = std::to_string(id++);
    beans::ProductBean bean = Goods(goods);
    std::vector<std::string> lines;
    for (const std::string& name : c.missing) {
      shop_.MissingPicture(goods + "/" + name);
      lines.push_back("保存图片失败: HTTP 状态码错误: 404, URL: " +
                      Attachment(goods + "/" + name));
    }
    const beans::ProductRecords records =
        beans::ConvertProduct(bean, back_office_.host);
    auto store = service.NewStore(records, pictures_, lines_);
    store->Lock();
    store->Check();
    store->Insert();
    office_.ClearRecord();
    StderrCapture err_capture;
    store->FirstPicture();
    EXPECT_EQ(err_capture.Lines(), lines);
    std::vector<std::string> fetched;
    for (const auto& r : office_.Requests()) {
      fetched.push_back(r.path.substr(r.path.rfind('/') + 1));
    }
    EXPECT_EQ(fetched, c.fetched);
    EXPECT_EQ(PictureFiles(), c.files);
    EXPECT_EQ(Count("product_image"), 0);
    store->SavePictures();
    store->Commit();
    store->Unlock();
    EXPECT_EQ(store->tally().pictures_saved,
              2 - static_cast<int>(c.missing.size()));
  }
}

// SavePictures writes the row of each picture saved, in list order, a
// picture listed twice once on disk and twice in rows, and the thumbnail
// once the main picture's row is in; all of it commits together.
TEST_F(StoreStepsTest, SavePicturesWritesEachSavedPicturesRowAndTheThumbnail) {
  ProductService service(db_);
  const struct {
    const char* name;
    bool main_missing;
    bool main_again;  // the main picture listed in the gallery too
    std::vector<std::string> rows;  // file name and is_main
    bool thumb_stored;
  } cases[] = {
      {"all there", false, false, {"a.jpg|1", "b.jpg|0"}, true},
      {"main missing", true, false, {"b.jpg|0"}, false},
      {"main again", false, true, {"a.jpg|1", "a.jpg|0", "b.jpg|0"}, true},
  };
  int id = 80;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearMedia();
    scratch_->Exec("DELETE FROM product; DELETE FROM product_image");
    const std::string goods = std::to_string(id++);
    beans::ProductBean bean = Goods(goods);
    if (c.main_missing) shop_.MissingPicture(goods + "/a.jpg");
    if (c.main_again) bean.ImageList.insert(bean.ImageList.begin(), bean.Thumb);
    StderrCapture quiet;
    const beans::ProductRecords records =
        beans::ConvertProduct(bean, back_office_.host);
    auto store = service.NewStore(records, pictures_, lines_);
    store->Lock();
    store->Check();
    store->Insert();
    store->FirstPicture();
    store->SavePictures();
    EXPECT_EQ(Count("product_image"), 0);
    store->Commit();
    store->Unlock();
    const std::string id_text = scratch_->Value("SELECT MAX(id) FROM product");
    const std::string dir = "/media/images/goods_library/" + id_text + "/";
    std::vector<std::string> rows;
    for (const std::string& row : scratch_->Column(
             "SELECT CONCAT(image_url, '|', is_main) FROM product_image "
             "WHERE product_id = " +
             id_text + " ORDER BY id")) {
      EXPECT_TRUE(row.starts_with(dir)) << row;
      rows.push_back(row.substr(dir.size()));
    }
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(
        scratch_->Value("SELECT thumb FROM product WHERE id = " + id_text),
        c.thumb_stored ? dir + "a.jpg" : Attachment(goods + "/a.jpg"));
    EXPECT_EQ(PictureFiles().size(), c.main_missing ? 1u : 2u);
  }
}

// Unlock lets the lock go only after the commit, so that the next store
// of the product, which waits for the lock meanwhile, finds the committed
// row.
TEST_F(StoreStepsTest, TheNextStoreWaitingForTheLockFindsTheCommittedRow) {
  ProductService service(db_);
  beans::ProductBean bean = Goods("90");
  const beans::ProductRecords records =
      beans::ConvertProduct(bean, back_office_.host);
  auto store = service.NewStore(records, pictures_, lines_);
  store->Lock();
  store->Check();
  store->Insert();
  store->FirstPicture();
  store->SavePictures();
  store->Commit();
  ASSERT_TRUE(store->committed());

  std::atomic<int> tries{0};
  StoreSeams seams;
  seams.try_lock = [&tries](const orm::DB& held, const orm::LockName& name) {
    ++tries;
    return orm::TryLock(held, name);
  };
  const ProductService next_service(
      db_,
      LockWait{std::chrono::milliseconds(1), std::chrono::milliseconds(5),
               std::chrono::seconds(60)},
      seams);
  StderrCapture err_capture;
  auto next = std::async(std::launch::async, [&] {
    return next_service.SaveProduct(&bean, back_office_);
  });
  // Its tries find the lock taken, however long this store keeps it.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (tries < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(tries, 3);
  EXPECT_EQ(next.wait_for(std::chrono::seconds(0)),
            std::future_status::timeout);
  store->Unlock();
  EXPECT_FALSE(next.get());
  EXPECT_EQ(err_capture.Lines(),
            std::vector<std::string>{"商品已存在: Goods 90"});
  EXPECT_EQ(Count("product"), 1);
}

}  // namespace
}  // namespace services
