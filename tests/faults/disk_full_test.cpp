// The disk fills up while pictures are saved: media/ is a tmpfs of 512 KiB
// that holds about seven of the shop's 64 KiB pictures.
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "faults/drill.hpp"

namespace drill {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

constexpr size_t kPictureBytes = 64 * 1024;

// Puts this test program, and the services it starts from now on, in a
// mount namespace of their own whose mounts reach no other: a tmpfs
// mounted here then goes with the last of them, even when the program is
// killed before it could unmount it. Once a process; without the right to
// (no root), the mount that follows says so.
void MountsOfOurOwn() {
  static const bool done = [] {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  (void)done;
}

// A small tmpfs mounted at a directory, detached when the object goes.
class SmallDisk {
 public:
  explicit SmallDisk(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=512k") == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string error_;
};

class DiskFullTest : public DrillTest {
 protected:
  void SetUp() override {
    MountsOfOurOwn();
    MakeCatalogue();
  }
};

TEST_F(DiskFullTest, NoRowForAPictureNotSavedWholeAndTheServiceGoesOn) {
  Shop shop(office_, {.pages = 1,
                      .per_page = 8,
                      .gallery = 2,
                      .picture_bytes = kPictureBytes});
  Start(Options({0}));
  SmallDisk disk(service_->dir().path() / "media");
  ASSERT_TRUE(disk.mounted())
      << "mounting a tmpfs needs root (CAP_SYS_ADMIN): " << disk.error();

  HttpReply reply = GetData();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "8");
  EXPECT_THAT(ErrLines(), Contains(HasSubstr("No space left on device")));
  const Rows summaries = Summaries();
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_THAT(summaries[0], HasSubstr("8 products stored, 0 already stored, "
                                      "0 failed"));
  const int rows = Count("SELECT COUNT(*) FROM product_image");
  EXPECT_GT(rows, 0);
  EXPECT_LT(rows, 8 * shop.rows_per_product());
  ExpectEveryRowsFileWhole(kPictureBytes);
  // A product whose main picture was not saved keeps its source address.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM product WHERE thumb LIKE "
                  "'/media/%' AND thumb NOT IN (SELECT image_url FROM "
                  "product_image WHERE is_main)"),
            0);

  ExpectPostAnswersAtOnce();
  EXPECT_EQ(GetData().body, "8");
  EXPECT_EQ(Summaries().back(), SummaryOf(8, 0, 8, 0, 0, 0));
}

}  // namespace
}  // namespace drill
