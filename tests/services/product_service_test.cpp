// The store's paths that the end-to-end import cannot reach: a product
// whose lock another import keeps, an absent detail, the existence checks'
// edges.
#include "services/product_service.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "platform/orm/advisory_lock.hpp"
#include "support/log_lines.hpp"
#include "support/scratch_db.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"

namespace services {
namespace {

namespace orm = platform::orm;

// Standard error redirected into a file while it lives; Lines() gives what
// was written, without the logger's date and time.
class StderrCapture {
 public:
  StderrCapture() : saved_(::dup(STDERR_FILENO)) {
    int file = ::open((dir_.path() / "err").c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
  }
  ~StderrCapture() { Restore(); }
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::vector<std::string> Lines() {
    Restore();
    return test_support::LogLines(test_support::ReadFile(dir_.path() / "err"));
  }

 private:
  test_support::TempDir dir_;
  int saved_;
};

class ProductServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = test_support::FindTestDb();
    ASSERT_TRUE(found) << test_support::kNoTestDbMessage;
    scratch_ = std::make_unique<test_support::ScratchDb>(*found);
    platform::Error err;
    std::tie(db_, err) = orm::Open(scratch_->Description(), orm::Config());
    ASSERT_FALSE(err) << err.ToString();
  }

  std::unique_ptr<test_support::ScratchDb> scratch_;
  orm::DB db_;
};

TEST_F(ProductServiceTest, AProductLockedByAnotherImportIsGivenUpWithALine) {
  ProductService store(
      db_, LockWait{std::chrono::milliseconds(1), std::chrono::milliseconds(10),
                    std::chrono::milliseconds(150)});
  auto [other, err] = db_.Hold();
  ASSERT_FALSE(err);
  ASSERT_TRUE(
      orm::TryLock(other, ProductLockName(scratch_->name(), "tarvel_5")).first);

  beans::ProductBean bean;
  bean.Source = "5";
  bean.Name = "Five";
  ImportTally tally;
  StderrCapture err_capture;
  EXPECT_FALSE(store.SaveProduct(&bean, &tally));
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

TEST_F(ProductServiceTest, AnAbsentDetailIsLoggedAndNotStored) {
  ProductService store(db_);
  StderrCapture err_capture;
  EXPECT_FALSE(store.SaveProduct(nullptr));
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

TEST(MediaDir, IsTheMediaBaseAndTheIdInTheFixedForm) {
  EXPECT_EQ(MediaDir(42), "//media/images/goods_library//42/");
}

}  // namespace
}  // namespace services
