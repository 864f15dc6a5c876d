// The start-up sweep of what the stores of a dead process left, on a real
// catalogue: it keeps the pictures that committed rows name, and asks only
// once the dead store's connection has let go of the product's lock.
#include "services/left_files.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/orm/advisory_lock.hpp"
#include "services/product_store.hpp"
#include "support/stderr_capture.hpp"
#include "support/store_fixture.hpp"
#include "util/image.hpp"

namespace services {
namespace {

namespace fs = std::filesystem;
namespace orm = platform::orm;

class LeftFilesTest : public test_support::StoreFixture {
 protected:
  // A process that put pictures `names` of product `id` in place for the
  // store on connection `connection`, and was killed before the try
  // ended. False when it could not save them.
  bool DieWhileStoring(std::uint64_t id, std::uint64_t connection,
                       const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      shop_.Picture(std::to_string(id) + "/" + name, name);
    }
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return false;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      util::PlacedPictures placed(
          {scratch_->name(), "tarvel_" + std::to_string(id), id, connection});
      bool saved = true;
      for (const std::string& name : names) {
        saved = saved && !util::SaveImageFromURL(
                              "http://" + office_.host() + "/data/attachment/" +
                                  std::to_string(id) + "/" + name,
                              MediaDir(id), name,
                              settings::PictureDownloadOptions(back_office_),
                              nullptr, &placed)
                              .second;
      }
      (void)!::write(ready[1], saved ? "y" : "n", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char answer = 0;
    const bool read = ::read(ready[0], &answer, 1) == 1;
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return read && answer == 'y';
  }

  static fs::path ProductDir(std::uint64_t id) {
    return test_support::MediaRoot() / "media/images/goods_library" /
           std::to_string(id);
  }
};

TEST_F(LeftFilesTest, KeepsWhatCommittedOnceTheStoresConnectionHasEnded) {
  ClearMedia();
  // The connection of the dead process's store, which the server has not
  // ended yet: it still holds the product's lock.
  auto [held, err] = db_.Hold();
  ASSERT_FALSE(err);
  const orm::LockName lock = ProductLock(scratch_->name(), "tarvel_91", {});
  ASSERT_TRUE(orm::TryLock(held, lock).first);
  ASSERT_TRUE(DieWhileStoring(91, held.ConnectionId(), {"a.jpg", "b.jpg"}));
  scratch_->Exec(
      "INSERT INTO product (id,name,barcode,category,keywords,thumb,source) "
      "VALUES (91,'n','b','c','k','t','tarvel_91');"
      "INSERT INTO product_image (product_id,image_url,is_main) VALUES "
      "(91,'/media/images/goods_library/91/a.jpg',1)");

  {
    test_support::StderrCapture err_capture;
    const SweptFiles swept =
        RemoveLeftFiles(db_, {}, std::chrono::milliseconds(300));
    EXPECT_EQ(swept.pictures, 0);
    EXPECT_THAT(
        err_capture.Lines(),
        ::testing::ElementsAre(
            "the pictures that a store of product tarvel_91 (id 91) put in "
            "place before its process ended stay until a later start: its "
            "connection " +
            std::to_string(held.ConnectionId()) +
            " to the database has not ended yet"));
    // Its journal stays too, for the next start to ask again.
    EXPECT_THAT(MediaEntries(),
                ::testing::ElementsAre(
                    ::testing::MatchesRegex(
                        "\\.parts-[0-9]+-\\w{6}/try-\\w{6}\\.journal"),
                    "91", "91/a.jpg", "91/b.jpg"));
  }

  // The server ends the connection, and its lock with it.
  ASSERT_FALSE(orm::Unlock(held, lock));
  test_support::StderrCapture err_capture;
  const SweptFiles swept = RemoveLeftFiles(db_, {});
  EXPECT_EQ(swept.pictures, 1);
  EXPECT_EQ(swept.directories, 0);
  EXPECT_THAT(err_capture.Lines(), ::testing::IsEmpty());
  EXPECT_EQ(MediaEntries(), (std::vector<std::string>{"91", "91/a.jpg"}));
}

TEST_F(LeftFilesTest, AProductThatNeverCommittedLeavesNothing) {
  ClearMedia();
  ASSERT_TRUE(DieWhileStoring(92, 12345678, {"a.jpg", "b.jpg"}));
  const SweptFiles swept = RemoveLeftFiles(db_, {});
  EXPECT_EQ(swept.pictures, 2);
  EXPECT_EQ(swept.directories, 1);
  EXPECT_FALSE(fs::exists(ProductDir(92)));
  EXPECT_THAT(MediaEntries(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace services
