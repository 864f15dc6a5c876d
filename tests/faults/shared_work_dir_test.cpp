// Two services in one working directory: the start of the second leaves
// the part files of pictures that the first fetched ahead, however long
// they have waited for their turn, and a start after the first was killed
// removes what it left, however young.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "faults/drill.hpp"

namespace drill {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class SharedWorkDirTest : public DrillTest {
 protected:
  void SetUp() override { MakeCatalogue(); }
  void TearDown() override {
    if (import_.joinable()) {
      // Whichever service it asks.
      for (const Service* s : {service_.get(), other_.get()}) {
        if (s != nullptr) ::kill(-s->pid(), SIGKILL);
      }
      import_.join();
    }
    // Those that run in another's working directory go first.
    other_.reset();
    service_.reset();
    first_.reset();
  }

  ServiceOptions Eight() {
    ServiceOptions o = Options();
    o.env["SHOP_CONCURRENCY"] = "8";
    return o;
  }

  // An import on service_, answered on a thread of its own.
  void StartImport() {
    import_ = std::thread([this, port = port_] {
      test_support::HttpConnection conn(port);
      conn.Send("GET /data HTTP/1.1\r\nHost: x\r\n\r\n");
      reply_ = conn.Read(false, std::chrono::seconds(120));
      answered_ = true;
    });
  }

  // The part files below media/ that hold the whole of a gallery picture
  // of the goods after the second, once there are at least `least`: with
  // the second's own gallery held back, no store after it can put such a
  // picture in place, so they wait there, fetched ahead, until the gate
  // opens. Others (main pictures, downloads still under way) may come and
  // go meanwhile.
  Rows WaitForGalleryPartsAhead(size_t least) const {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Rows waiting;
    while (waiting.size() < least &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      waiting.clear();
      for (const std::string& part : PartFiles()) {
        if (IsWholeGalleryPictureAfter(2, test_support::ReadFile(part))) {
          waiting.push_back(part);
        }
      }
    }
    std::sort(waiting.begin(), waiting.end());
    return waiting;
  }
  static bool IsWholeGalleryPictureAfter(int goods, const std::string& bytes) {
    for (int n = goods + 1; n < 20; ++n) {
      for (int k = 1; k <= 2; ++k) {
        if (bytes == PictureBytes(PicturePath(n, k), 1000)) return true;
      }
    }
    return false;
  }

  // The directories of part files below the pictures.
  Rows PartsDirs() const {
    Rows dirs;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(
             service_->dir().path() / "media/images/goods_library", ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".parts-")) dirs.push_back(name);
    }
    return dirs;
  }

  // The files below the pictures that no picture row names, and the
  // product directories whose id no product has; the directories of part
  // files apart.
  Rows FilesWithoutRows() const {
    const Rows urls = db_->Column("SELECT image_url FROM product_image");
    const std::set<std::string> named(urls.begin(), urls.end());
    Rows files;
    std::error_code ec;
    const fs::path media = service_->dir().path();
    for (auto it = fs::recursive_directory_iterator(Library(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it.depth() == 0 &&
          it->path().filename().string().starts_with(".parts-")) {
        it.disable_recursion_pending();
        continue;
      }
      const std::string stored = "/" + fs::relative(it->path(), media).string();
      if (it->is_regular_file() && !named.contains(stored)) {
        files.push_back(stored);
      }
    }
    return files;
  }
  Rows DirectoriesWithoutProducts() const {
    const Rows ids = db_->Column("SELECT id FROM product");
    const std::set<std::string> stored(ids.begin(), ids.end());
    Rows dirs;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Library(), ec)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with(".parts-") && !stored.contains(name)) {
        dirs.push_back(name);
      }
    }
    return dirs;
  }
  fs::path Library() const {
    return service_->dir().path() / "media/images/goods_library";
  }
  // Of FilesWithoutRows, those that hold a picture of the goods from
  // GoodsId(first) to GoodsId(last): their bytes say which.
  size_t FilesWithoutRowsOf(int first, int last) const {
    size_t n = 0;
    for (const std::string& stored : FilesWithoutRows()) {
      const std::string bytes = test_support::ReadFile(Media(stored));
      for (int goods = first; goods <= last; ++goods) {
        if (bytes.starts_with("picture g" + GoodsId(goods) + "/")) ++n;
      }
    }
    return n;
  }

  std::thread import_;
  HttpReply reply_;  // once answered_
  std::atomic<bool> answered_{false};
  std::unique_ptr<Service> first_;  // killed, its working directory kept
  std::unique_ptr<Service> other_;  // in service_'s working directory
};

// A process killed or ended has closed its files: it is gone or a zombie.
bool Ended(pid_t pid) {
  const std::string stat =
      test_support::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.size() < paren + 3 ||
         stat[paren + 2] == 'Z' || stat[paren + 2] == 'X';
}

TEST_F(SharedWorkDirTest, ASecondStartLeavesTheFilesOfALiveImport) {
  Shop shop(office_, {.pages = 2, .per_page = 10, .gallery = 2});
  // The import waits at the second goods item's gallery until the checks
  // are done, the pictures of those after it fetched ahead meanwhile.
  const auto gate = std::make_shared<ReplyGate>();
  shop.HoldPicture(2, 1, gate);
  ASSERT_NO_FATAL_FAILURE(Start(Eight()));
  const int first_port = port_;
  StartImport();
  const Rows parts = WaitForGalleryPartsAhead(10);
  ASSERT_GE(parts.size(), 10u) << "nothing waits for its turn";
  // As if they had waited longer than a download may take.
  const auto long_ago =
      fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const std::string& part : parts) fs::last_write_time(part, long_ago);

  ServiceOptions second = Eight();
  second.work_dir = &service_->dir();
  other_ = std::make_unique<Service>(second);
  ASSERT_TRUE(other_->WaitUntilServing(port_)) << other_->Stderr();
  port_ = first_port;
  EXPECT_THAT(test_support::LogLines(other_->Stderr()),
              Not(Contains(HasSubstr("part file"))));
  Rows gone;
  for (const std::string& part : parts) {
    if (!fs::exists(part)) gone.push_back(part);
  }
  EXPECT_THAT(gone, IsEmpty());
  ASSERT_FALSE(answered_) << "the import ended before the checks";

  gate->Open();
  import_.join();
  EXPECT_EQ(reply_.body, "20");
  WaitForSummaries(1);
  EXPECT_EQ(Summaries(), Rows{SummaryOf(20, 20, 0, 0, 80, 0)});
  EXPECT_THAT(ErrLines(), Not(Contains(HasSubstr("保存图片失败"))));
  ExpectNothingHalfStored(shop.rows_per_product());
  ExpectEveryRowsFileWhole(1000);
}

// A worker killed while its stores have pictures in place that their rows
// do not name yet: the next start in the same working directory removes
// them, with their product directories, and a second service importing
// there meanwhile loses nothing of its own.
TEST_F(SharedWorkDirTest, AfterAKillNoFileIsLeftWithoutItsRow) {
  Shop shop(office_, {.pages = 2, .per_page = 10, .gallery = 2});
  BackOffice other_office;
  Shop other_shop(other_office,
                  {.pages = 2, .per_page = 10, .first = 100, .gallery = 2});
  // Each product's last picture waits: the stores before it have put
  // their other pictures in place meanwhile. The other import waits the
  // same way until this service has been killed and started again.
  const auto gate = std::make_shared<ReplyGate>();
  const auto other_gate = std::make_shared<ReplyGate>();
  for (int n = 0; n < 20; ++n) {
    shop.HoldPicture(n, 2, gate);
    other_shop.HoldPicture(100 + n, 2, other_gate);
  }
  ASSERT_NO_FATAL_FAILURE(Start(Eight()));
  const int first_port = port_;
  ServiceOptions second = Eight();
  second.env["SHOP_HOST"] = other_office.host();
  second.env["SHOP_CA_FILE"] = other_office.ca_file().string();
  second.work_dir = &service_->dir();
  other_ = std::make_unique<Service>(second);
  ASSERT_TRUE(other_->WaitUntilServing(port_)) << other_->Stderr();
  const int other_port = port_;
  port_ = other_port;
  StartImport();  // the other service's
  port_ = first_port;

  test_support::HttpConnection conn(port_);
  conn.Send("GET /data HTTP/1.1\r\nHost: x\r\n\r\n");
  // Stores of this service under way, with pictures in place.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (FilesWithoutRowsOf(0, 19) < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(FilesWithoutRowsOf(0, 19), 2u) << "no stores under way";
  ::kill(service_->ChildPids().at(0), SIGKILL);
  ASSERT_TRUE(service_->WaitForExit());
  const std::vector<pid_t> workers = service_->ChildPids();
  while (!std::all_of(workers.begin(), workers.end(), Ended) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  EXPECT_GE(FilesWithoutRowsOf(0, 19), 2u);
  gate->Open();  // for the import after the start

  first_ = std::move(service_);
  ServiceOptions again = Eight();
  again.work_dir = &first_->dir();
  ASSERT_NO_FATAL_FAILURE(Start(again));
  EXPECT_EQ(FilesWithoutRowsOf(0, 19), 0u);
  EXPECT_THAT(ErrLines(),
              Contains(::testing::MatchesRegex(
                  "removed [0-9]+ pictures? and [0-9]+ product director(y|ies) "
                  "that stores which ended with their process never "
                  "committed")));
  ASSERT_FALSE(answered_) << "the other import ended before the start";
  EXPECT_EQ(GetData().body, "20");

  other_gate->Open();
  import_.join();
  EXPECT_EQ(reply_.body, "20");
  other_->WaitForSummaries(1);
  EXPECT_EQ(other_->ImportSummaries(), Rows{SummaryOf(20, 20, 0, 0, 80, 0)});
  EXPECT_THAT(test_support::LogLines(other_->Stderr()),
              Not(Contains(HasSubstr("保存图片失败"))));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM product"), 40);
  ExpectNothingHalfStored(shop.rows_per_product());
  ExpectEveryRowsFileWhole(1000);
  EXPECT_THAT(FilesWithoutRows(), IsEmpty());
  EXPECT_THAT(DirectoriesWithoutProducts(), IsEmpty());
}

TEST_F(SharedWorkDirTest, AStartAfterAKillRemovesWhatItLeftHoweverYoung) {
  Shop shop(office_, {.pages = 2, .per_page = 10, .gallery = 2});
  const auto gate = std::make_shared<ReplyGate>();  // never opened
  shop.HoldPicture(2, 1, gate);
  ASSERT_NO_FATAL_FAILURE(Start(Eight()));
  test_support::HttpConnection conn(port_);
  conn.Send("GET /data HTTP/1.1\r\nHost: x\r\n\r\n");
  const Rows parts = WaitForGalleryPartsAhead(10);
  ASSERT_GE(parts.size(), 10u) << "nothing waits for its turn";

  const std::vector<pid_t> workers = service_->ChildPids();
  ::kill(-service_->pid(), SIGKILL);
  ASSERT_TRUE(service_->WaitForExit());
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::all_of(workers.begin(), workers.end(), Ended) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::all_of(workers.begin(), workers.end(), Ended));
  // Those seen waiting and whatever else was under way.
  const Rows left = PartFiles();
  for (const std::string& part : parts) {
    EXPECT_THAT(left, Contains(part));
  }

  first_ = std::move(service_);
  ServiceOptions again = Eight();
  again.work_dir = &first_->dir();
  ASSERT_NO_FATAL_FAILURE(Start(again));
  EXPECT_THAT(ErrLines(),
              Contains("removed " + std::to_string(left.size()) +
                       " part files of picture downloads that never "
                       "finished"));
  EXPECT_THAT(PartFiles(), IsEmpty());
  EXPECT_THAT(PartsDirs(), IsEmpty());
}

}  // namespace
}  // namespace drill
