#include "util/image.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings.hpp"
#include "support/backoffice.hpp"
#include "support/shop.hpp"
#include "support/temp_dir.hpp"
#include "util/parts_dir.hpp"

namespace util {
namespace {

namespace fs = std::filesystem;
using test_support::BackOffice;
using test_support::BackOfficeReply;
using test_support::ReadFile;
using test_support::Shop;
using test_support::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The root directory is the working directory of the first call, kept for
// the process: every test of this program runs in one directory made for
// it.
class WorkingDirectory : public ::testing::Environment {
 public:
  // GoogleTest runs this before the first test's SetUp, so the fixture's getRootDir call already
  // finds the temporary directory as the working directory.
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    old_ = fs::current_path();
    fs::current_path(dir_->path());
  }
  void TearDown() override {
    // The process leaves the directory before dir_.reset() deletes it, so its working directory
    // never stops existing.
    fs::current_path(old_);
    dir_.reset();
  }

 private:
  std::unique_ptr<TempDir> dir_;
  fs::path old_;
};

// Registered during static initialisation, before the tests are run. GoogleTest takes ownership of
// the pointer, so nothing here deletes it.
const auto* const kWorkingDirectory =
    ::testing::AddGlobalTestEnvironment(new WorkingDirectory);

// The mask can be read only by setting it, so it is zero for a moment for the whole process. Call
// this while no other thread is creating files.
mode_t Umask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type, so that the
  // result compares with plain modes such as 0644.
  return st.st_mode & 07777;
}

// Every name in `dir`, hidden ones too; none when it does not exist.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  // With an error code a directory that does not exist gives an empty range instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified; sorted names can be compared with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Downloads for a service whose back office is nowhere: no loopback
// address is reached then, so a download to one makes its part file and
// connects to nothing.
platform::crawl::DownloadOptions NoBackOffice() {
  return settings::PictureDownloadOptions(settings::BackOffice());
}

class SaveImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = getRootDir().first;
    // Each test saves below a directory of its own.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::string("/media/") + info->name();
  }

  std::string Url(std::string_view path) const {
    return "http://" + office_.host() + "/data/attachment/" + std::string(path);
  }
  fs::path Local(std::string_view stored) const {
    return root_ / fs::path(stored).relative_path();
  }
  // The service's downloads from the fixture's back office.
  platform::crawl::DownloadOptions Options() const {
    return settings::PictureDownloadOptions(office_.Settings());
  }
  // Limits short enough for a test to wait them out.
  static platform::crawl::DownloadOptions Short() {
    platform::crawl::DownloadOptions options;
    options.timeout = std::chrono::milliseconds(700);
    return options;
  }

  // The pictures come from the shop; replies that are no picture (odd
  // statuses, stalls, redirects) each test serves itself.
  BackOffice office_;
  // Must stay below office_: its constructor registers handlers there, and members are built in
  // the order of declaration.
  Shop shop_{office_};
  fs::path root_;
  std::string dir_;
};

TEST_F(SaveImageTest, SavesThePictureUnderItsCleanedStoredPath) {
  std::string body = "\xff\xd8picture\r\n\0bytes";
  body += std::string(100000, 'x');
  shop_.Picture("images/a.jpg", body);

  auto [stored, err] =
      SaveImageFromURL(Url("images/a.jpg"), "/" + dir_ + "//42/", Options());
  ASSERT_FALSE(err) << err.ToString();
  EXPECT_EQ(stored, dir_ + "/42/a.jpg");
  EXPECT_EQ(ReadFile(Local(stored)), body);
  EXPECT_EQ(ModeOf(Local(stored)), 0666 & ~Umask());
  EXPECT_EQ(ModeOf(Local(dir_)), 0755 & ~Umask());
  EXPECT_EQ(ModeOf(Local(dir_ + "/42")), 0755 & ~Umask());
  // No temporary file is left beside it.
  EXPECT_EQ(Entries(Local(dir_ + "/42")), std::vector<std::string>{"a.jpg"});

  // A plain GET over http, with nothing of ours in it.
  auto requests = office_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].tls);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/data/attachment/images/a.jpg");
  for (const char* name : {"User-Agent", "Cookie", "Referer"}) {
    EXPECT_EQ(requests[0].Header(name), "") << name;
  }
}

TEST_F(SaveImageTest, StoredPathsFollowTheSaveDirectory) {
  shop_.Picture("a.jpg", "A");
  const struct {
    std::string dir;
    std::string stored;
  } cases[] = {
      {dir_ + "/1", dir_ + "/1/a.jpg"},
      {dir_ + "/./2/", dir_ + "/2/a.jpg"},
      {dir_ + "/x/../3", dir_ + "/3/a.jpg"},
      {"/" + dir_ + "///4//", dir_ + "/4/a.jpg"},
      // Without a leading slash the stored path has none either.
      {dir_.substr(1) + "/5", dir_.substr(1) + "/5/a.jpg"},
      // ".." above the top of a rooted path stays at the top.
      {"/../.." + dir_ + "/6", dir_ + "/6/a.jpg"},
  };
  for (const auto& c : cases) {
    auto [stored, err] = SaveImageFromURL(Url("a.jpg"), c.dir, Options());
    ASSERT_FALSE(err) << c.dir << ": " << err.ToString();
    EXPECT_EQ(stored, c.stored) << c.dir;
    EXPECT_EQ(ReadFile(Local(stored)), "A") << c.dir;
  }
}

TEST_F(SaveImageTest, ReplacesAFileOfTheSameNameWhenTheDownloadSucceeds) {
  shop_.Picture("one/a.jpg", "first");
  shop_.Picture("two/a.jpg", "second");
  auto [first, err1] = SaveImageFromURL(Url("one/a.jpg"), dir_, Options());
  auto [second, err2] = SaveImageFromURL(Url("two/a.jpg"), dir_, Options());
  ASSERT_FALSE(err1 || err2);
  EXPECT_EQ(first, second);
  EXPECT_EQ(ReadFile(Local(second)), "second");

  // Under a name of the caller's choosing the first one stays.
  shop_.Picture("one/a.jpg", "first again");
  auto [numbered, err3] =
      SaveImageFromURL(Url("one/a.jpg"), dir_, "a-2.jpg", Options());
  ASSERT_FALSE(err3);
  EXPECT_EQ(numbered, dir_ + "/a-2.jpg");
  EXPECT_EQ(ReadFile(Local(numbered)), "first again");
  EXPECT_EQ(ReadFile(Local(second)), "second");
}

// The journals in this process's directory of part files that list
// anything: those of tries under way. An ended try's is kept empty for the
// next one.
std::vector<std::string> Journals() {
  std::vector<std::string> found;
  const fs::path dir = ProcessPartsDirectory().first;
  for (const std::string& name : Entries(dir)) {
    if (IsJournalName(name) && fs::file_size(dir / name) > 0) {
      found.push_back(name);
    }
  }
  return found;
}

// The part files in `dir`: what is not a journal.
std::vector<std::string> PartFilesIn(const fs::path& dir) {
  std::vector<std::string> found;
  for (const std::string& name : Entries(dir)) {
    if (!IsJournalName(name)) found.push_back(name);
  }
  return found;
}

// A store's picture never takes a path that holds a file already, which
// is another store's; and a store that did not commit removes only what it
// put in place, each path only while it still names the file it put there.
TEST_F(SaveImageTest, AStoreReplacesAndRemovesNothingButItsOwn) {
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
    shop_.Picture(std::string("one/") + name, std::string("mine ") + name);
  }
  const std::string dir = dir_ + "/42";
  auto save = [&](PlacedPictures& placed, const char* name) {
    return SaveImageFromURL(Url(std::string("one/") + name), dir, name,
                            Options(), nullptr, &placed)
        .second;
  };
  auto write = [&](const char* name, const char* text) {
    std::ofstream(Local(dir + "/" + name)) << text;
  };
  {
    PlacedPictures placed({"catalog", "tarvel_42", 42, 7});
    ASSERT_FALSE(save(placed, "a.jpg"));
    EXPECT_THAT(Journals(), ::testing::SizeIs(1));
    write("b.jpg", "another store's b");
    EXPECT_EQ(save(placed, "b.jpg").ToString(),
              "创建文件失败: rename to " + Local(dir + "/b.jpg").string() +
                  ": File exists");
    ASSERT_FALSE(save(placed, "c.jpg"));
    // Another store takes c's path once it is free.
    fs::remove(Local(dir + "/c.jpg"));
    write("c.jpg", "another store's c");
    placed.Remove(nullptr);
  }
  EXPECT_EQ(Entries(Local(dir)), (std::vector<std::string>{"b.jpg", "c.jpg"}));
  EXPECT_EQ(ReadFile(Local(dir + "/b.jpg")), "another store's b");
  EXPECT_EQ(ReadFile(Local(dir + "/c.jpg")), "another store's c");
  EXPECT_THAT(Journals(), ::testing::IsEmpty());

  // The directory that a try made goes with its pictures, and stays with
  // those of a try that committed.
  fs::remove_all(Local(dir));
  for (bool committed : {false, true}) {
    PlacedPictures placed({"catalog", "tarvel_42", 42, 7});
    ASSERT_FALSE(save(placed, "a.jpg"));
    committed ? placed.Keep() : placed.Remove(nullptr);
    EXPECT_EQ(Entries(Local(dir)), committed ? std::vector<std::string>{"a.jpg"}
                                             : std::vector<std::string>{})
        << committed;
    EXPECT_EQ(fs::exists(Local(dir)), committed);
    EXPECT_THAT(Journals(), ::testing::IsEmpty());
  }
}

// Failed downloads leave nothing in the directory, and an older file of the
// same name as it was.
class FailedDownloadTest : public SaveImageTest {
 protected:
  // Entries lists hidden names as well, so a temporary file left by the failed download fails this
  // check. It relies on WriteOldFile having run earlier in the test.
  void ExpectOnlyOldFile() {
    EXPECT_EQ(Entries(Local(dir_)), std::vector<std::string>{"a.jpg"});
    EXPECT_EQ(ReadFile(Local(dir_ + "/a.jpg")), "old");
  }
  void WriteOldFile() {
    fs::create_directories(Local(dir_));
    std::FILE* f = std::fopen(Local(dir_ + "/a.jpg").c_str(), "wb");
    // A failed ASSERT returns from this helper only; the test that called it goes on.
    ASSERT_NE(f, nullptr);
    std::fputs("old", f);
    std::fclose(f);
  }
};

TEST_F(FailedDownloadTest, StatusOtherThan200) {
  for (int status : {404, 201, 204, 206, 304, 500}) {
    BackOfficeReply reply;
    reply.status = status;
    reply.body = status == 204 || status == 304 ? "" : "body";
    office_.Handle("/data/attachment/a.jpg", reply);
    auto [stored, err] =
        SaveImageFromURL(Url("a.jpg"), dir_ + "/new", Options());
    EXPECT_EQ(stored, "");
    EXPECT_EQ(err.ToString(), "HTTP 状态码错误: " + std::to_string(status));
    EXPECT_EQ(err.cause(), nullptr);
    EXPECT_TRUE(Entries(Local(dir_ + "/new")).empty()) << status;
  }
  // A redirect status without a Location is a final response too.
  BackOfficeReply bare;
  bare.status = 302;
  office_.Handle("/data/attachment/a.jpg", bare);
  EXPECT_EQ(SaveImageFromURL(Url("a.jpg"), dir_, Options()).second.ToString(),
            "HTTP 状态码错误: 302");

  fs::remove(Local(dir_ + "/new"));  // empty, as checked above
  WriteOldFile();
  shop_.MissingPicture("a.jpg");
  EXPECT_EQ(SaveImageFromURL(Url("a.jpg"), dir_, Options()).second.ToString(),
            "HTTP 状态码错误: 404");
  ExpectOnlyOldFile();
}

TEST_F(FailedDownloadTest, StallInTheBodyRunsOutOfTime) {
  WriteOldFile();
  BackOfficeReply reply;
  reply.body = std::string(50000, 'p');
  reply.stall_after = 20000;
  office_.Handle("/data/attachment/a.jpg", reply);

  auto start = std::chrono::steady_clock::now();
  auto [stored, err] = SaveImageFromURL(Url("a.jpg"), dir_, "a.jpg", Short());
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(stored, "");
  EXPECT_THAT(err.ToString(), StartsWith("复制内容失败: "));
  EXPECT_NE(err.cause(), nullptr);
  EXPECT_GE(elapsed, std::chrono::milliseconds(650));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  ExpectOnlyOldFile();
}

TEST_F(FailedDownloadTest, StallBeforeTheHeadersGetsNoResponse) {
  WriteOldFile();
  BackOfficeReply reply;
  reply.stall = true;
  office_.Handle("/data/attachment/a.jpg", reply);
  auto [stored, err] = SaveImageFromURL(Url("a.jpg"), dir_, "a.jpg", Short());
  EXPECT_THAT(err.ToString(), StartsWith("HTTP 请求失败: "));
  ExpectOnlyOldFile();
}

TEST_F(FailedDownloadTest, TheTimeLimitCoversTheRedirectsToo) {
  // Each hop alone is well within the limit, all of them together are not.
  for (int i = 0; i < 4; ++i) {
    BackOfficeReply hop = BackOfficeReply::Redirect(
        302, "/data/attachment/hop" + std::to_string(i + 1));
    hop.delay = std::chrono::milliseconds(250);
    office_.Handle("/data/attachment/hop" + std::to_string(i), hop);
  }
  shop_.Picture("hop4", "late");
  auto [stored, err] = SaveImageFromURL(Url("hop0"), dir_, "a.jpg", Short());
  EXPECT_THAT(err.ToString(), StartsWith("HTTP 请求失败: "));
  EXPECT_TRUE(Entries(Local(dir_)).empty());
}

TEST_F(FailedDownloadTest, NoServerOrAnAddressThatIsNoRequest) {
  WriteOldFile();
  // A port nobody listens on: the fixture's, once it is gone.
  std::string gone;
  {
    BackOffice other;
    gone = "http://" + other.host() + "/a.jpg";
  }
  const struct {
    std::string url;
    const char* message;
  } cases[] = {
      {gone, "HTTP 请求失败: "},
      {"ftp://127.0.0.1:1/a.jpg", "HTTP 请求失败: "},
      {"http://[127.0.0.1/a.jpg", "创建 HTTP 请求失败: "},
      {"http://127.0.0.1 x/a.jpg", "创建 HTTP 请求失败: "},
      // In the path it would go out as %00, like every control byte.
      {std::string("http://127.0.0.1\0/a.jpg", 23), "创建 HTTP 请求失败: "},
  };
  for (const auto& c : cases) {
    auto [stored, err] = SaveImageFromURL(c.url, dir_, "a.jpg", Options());
    EXPECT_EQ(stored, "");
    EXPECT_THAT(err.ToString(), StartsWith(c.message)) << c.url;
    EXPECT_NE(err.cause(), nullptr);
  }
  ExpectOnlyOldFile();
}

TEST_F(SaveImageTest, FollowsUpToTenRedirectsAcrossSchemes) {
  shop_.Picture("final.jpg", "arrived");
  // Ten hops: relative, absolute, to https under another host name
  // (verified with the fixture's CA), and back to http.
  for (int i = 0; i < 10; ++i) {
    std::string next = i == 9 ? "/data/attachment/final.jpg"
                              : "/data/attachment/r" + std::to_string(i + 1);
    if (i == 3) next = "https://" + office_.other_host() + next;
    if (i == 6) next = "http://" + office_.host() + next;
    office_.Handle("/data/attachment/r" + std::to_string(i),
                   BackOfficeReply::Redirect(i % 2 ? 301 : 302, next));
  }
  auto [stored, err] = SaveImageFromURL(Url("r0"), dir_, Options());
  ASSERT_FALSE(err) << err.ToString();
  EXPECT_EQ(stored, dir_ + "/r0");
  EXPECT_EQ(ReadFile(Local(stored)), "arrived");
  auto requests = office_.Requests();
  ASSERT_EQ(requests.size(), 11u);
  EXPECT_TRUE(requests[4].tls);
  for (const auto& request : requests) {
    EXPECT_EQ(request.Header("Referer"), "") << request.target;
  }

  // One more hop is too many.
  office_.Handle("/data/attachment/r",
                 BackOfficeReply::Redirect(307, "/data/attachment/r0"));
  auto [none, too_many] = SaveImageFromURL(Url("r"), dir_, Options());
  EXPECT_EQ(none, "");
  EXPECT_THAT(too_many.ToString(), StartsWith("HTTP 请求失败: "));
  EXPECT_EQ(Entries(Local(dir_)), std::vector<std::string>{"r0"});
}

TEST_F(SaveImageTest, RedirectToAnUntrustedServerFails) {
  // Without the fixture's CA its certificate does not verify.
  platform::crawl::DownloadOptions system_cas = Options();
  system_cas.ca_file.clear();
  office_.Handle("/data/attachment/a.jpg",
                 BackOfficeReply::Redirect(
                     302, "https://" + office_.host() + "/data/attachment/b"));
  shop_.Picture("b", "b");
  auto [stored, err] = SaveImageFromURL(Url("a.jpg"), dir_, system_cas);
  EXPECT_THAT(err.ToString(), StartsWith("HTTP 请求失败: "));
  EXPECT_TRUE(Entries(Local(dir_)).empty());
}

TEST_F(SaveImageTest, NamesThatNameNoFileCreateNothing) {
  shop_.Picture("a.jpg", "A");
  const std::string names[] = {"",        ".",      "..",
                               "a/b.jpg", "/a.jpg", std::string("a\0b.jpg", 7)};
  for (const std::string& name : names) {
    auto [stored, err] = SaveImageFromURL(Url("a.jpg"), dir_, name, Options());
    EXPECT_EQ(stored, "");
    EXPECT_THAT(err.ToString(), StartsWith("创建文件失败: ")) << name;
  }
  for (const char* url : {"http://h/images/", "", "http://h/images/.."}) {
    auto [stored, err] = SaveImageFromURL(url, dir_, Options());
    EXPECT_THAT(err.ToString(), StartsWith("创建文件失败: ")) << url;
  }
  for (const char* url : {"http://h/images/.htaccess", "http://h/.user.ini",
                          "http://h/images/.a.jpg.Ab12Cd.part"}) {
    auto [stored, err] = SaveImageFromURL(url, dir_, Options());
    EXPECT_EQ(stored, "");
    EXPECT_EQ(err.ToString(),
              "创建文件失败: a name beginning with \".\" would be a hidden "
              "file")
        << url;
  }
  EXPECT_FALSE(fs::exists(Local(dir_)));
  EXPECT_TRUE(office_.Requests().empty());
}

TEST_F(SaveImageTest, SaveDirectoriesThatAreNoneOfOursCreateNothing) {
  shop_.Picture("a.jpg", "A");
  const std::string dirs[] = {"http/x", "https://example.com/x", "httpx",
                              // Out of the working directory.
                              "..", "../x", dir_.substr(1) + "/../../../x",
                              "a/../..", std::string("x\0y", 3)};
  for (const std::string& dir : dirs) {
    auto [stored, err] = SaveImageFromURL(Url("a.jpg"), dir, Options());
    EXPECT_EQ(stored, "");
    EXPECT_EQ(err.ToString(), "保存路径有误") << dir;
  }
  EXPECT_FALSE(fs::exists(root_ / "http"));
  EXPECT_FALSE(fs::exists(root_ / "x"));
  EXPECT_FALSE(fs::exists(root_.parent_path() / "x"));
  EXPECT_TRUE(office_.Requests().empty());
}

TEST_F(SaveImageTest, DirectoryThatCannotBeMade) {
  shop_.Picture("a.jpg", "A");
  fs::create_directories(Local(dir_));
  std::FILE* f = std::fopen(Local(dir_ + "/file").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  auto [stored, err] =
      SaveImageFromURL(Url("a.jpg"), dir_ + "/file/sub", Options());
  EXPECT_THAT(err.ToString(), StartsWith("创建 media 目录失败: "));
  EXPECT_THAT(err.ToString(), HasSubstr("Not a directory"));
  // A directory where the file would go.
  fs::create_directories(Local(dir_ + "/a.jpg"));
  auto [none, not_file] = SaveImageFromURL(Url("a.jpg"), dir_, Options());
  EXPECT_THAT(not_file.ToString(), StartsWith("创建文件失败: "));
  EXPECT_EQ(Entries(Local(dir_)), (std::vector<std::string>{"a.jpg", "file"}));
}

TEST_F(SaveImageTest, BigBodyArrivesWhole) {
  std::string body(32 << 20, '\0');
  for (size_t i = 0; i < body.size(); i += 4096) {
    body[i] = static_cast<char>(i / 4096);
  }
  shop_.Picture("big.jpg", body);
  auto [stored, err] = SaveImageFromURL(Url("big.jpg"), dir_, Options());
  ASSERT_FALSE(err) << err.ToString();
  EXPECT_TRUE(ReadFile(Local(stored)) == body);
}

TEST_F(SaveImageTest, DownloadsOfOneThreadShareAConnection) {
  shop_.Picture("a.jpg", "A");
  shop_.Picture("b.jpg", "B");
  platform::crawl::KeptConnections connections;
  ASSERT_FALSE(SaveImageFromURL(Url("a.jpg"), dir_, Options()).second);
  ASSERT_FALSE(SaveImageFromURL(Url("b.jpg"), dir_, Options()).second);
  EXPECT_EQ(office_.Connections(), 1);
}

TEST_F(SaveImageTest, SimultaneousDownloadsToOneNameLeaveOneWholePicture) {
  constexpr int kThreads = 8;
  std::vector<std::string> bodies;
  for (int i = 0; i < kThreads; ++i) {
    bodies.push_back(std::string(300000, static_cast<char>('a' + i)));
    shop_.Picture("p" + std::to_string(i) + "/a.jpg", bodies.back());
  }
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto [stored, err] = SaveImageFromURL(
          Url("p" + std::to_string(i) + "/a.jpg"), dir_, Options());
      results[i] = err ? err.ToString() : stored;
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::string& result : results) EXPECT_EQ(result, dir_ + "/a.jpg");
  std::string saved = ReadFile(Local(dir_ + "/a.jpg"));
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), saved), bodies.end());
  EXPECT_EQ(Entries(Local(dir_)), std::vector<std::string>{"a.jpg"});
}

// The part files of a process's downloads, in the directory it holds.
class PartFilesTest : public ::testing::Test {
 protected:
  static fs::path Pictures() {
    return getRootDir().first / "media/images/goods_library";
  }
  // The directories of part files that process `pid` made.
  static std::vector<fs::path> DirsOf(pid_t pid) {
    const std::string prefix = ".parts-" + std::to_string(pid) + "-";
    std::vector<fs::path> dirs;
    for (const std::string& name : Entries(Pictures())) {
      if (name.starts_with(prefix)) dirs.push_back(Pictures() / name);
    }
    return dirs;
  }
  // Whether anyone holds the lock of `dir`: a sweeper's open of its own
  // cannot take it then.
  static bool Held(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << dir;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  }
  // The part files the sweep removes, where no store left a journal.
  static int PartFilesRemoved() {
    return RemoveLeftPartFiles([](const LeftTry& left) {
             ADD_FAILURE() << "a journal of product " << left.store.product_id;
             return std::optional<std::set<std::string>>();
           })
        .part_files;
  }
  // An address that is never connected to (NoBackOffice). The part file
  // is made all the same.
  static std::string Refused(int n) {
    return "http://127.0.0.1:1/a" + std::to_string(n) + ".jpg";
  }
};

// Another process that fetched `pictures` pictures ahead, on as many
// threads at once, and keeps their part files until it ends.
class PartFilesHolder {
 public:
  explicit PartFilesHolder(int pictures) {
    int ready[2], go[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    // Nothing buffered goes twice, from the child too.
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      std::vector<FetchedImage> kept(pictures);
      std::atomic<bool> start{false};
      std::vector<std::thread> threads;
      for (int i = 0; i < pictures; ++i) {
        threads.emplace_back([&, i] {
          while (!start) std::this_thread::yield();
          kept[i] =
              FetchImage("http://127.0.0.1:1/a" + std::to_string(i) + ".jpg",
                         NoBackOffice());
        });
      }
      start = true;
      for (auto& t : threads) t.join();
      (void)!::write(ready[1], "r", 1);
      char byte;
      (void)!::read(go[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    go_ = go[1];
    ::close(go[0]);
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the holder did not get ready";
    ::close(ready[0]);
  }
  ~PartFilesHolder() { End(SIGKILL); }
  PartFilesHolder(const PartFilesHolder&) = delete;
  PartFilesHolder& operator=(const PartFilesHolder&) = delete;

  pid_t pid() const { return pid_; }

  // Ends it: 0 lets it exit, a signal kills it with that.
  void End(int signal) {
    if (pid_ <= 0) return;
    if (signal != 0) ::kill(pid_, signal);
    ::close(go_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

TEST_F(PartFilesTest, EveryDownloadOfTheProcessWritesInOneDirectoryItHolds) {
  BackOffice office;
  const auto options = settings::PictureDownloadOptions(office.Settings());
  BackOfficeReply slow;
  slow.body = "slow picture";
  // Held until the checks below are done.
  slow.gate = std::make_shared<test_support::ReplyGate>();
  office.Handle("/data/attachment/slow.jpg", slow);

  FetchedImage ahead = FetchImage(Refused(0), options);
  std::pair<std::string, platform::Error> saved;
  std::thread save([&] {
    saved = SaveImageFromURL(
        "http://" + office.host() + "/data/attachment/slow.jpg",
        "/media/one-directory", options);
  });
  // While the slow one downloads, both part files are there.
  std::vector<fs::path> dirs;
  std::vector<std::string> parts;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (parts.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    dirs = DirsOf(::getpid());
    parts =
        dirs.size() == 1 ? PartFilesIn(dirs[0]) : std::vector<std::string>();
  }
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_THAT(parts,
              ElementsAre(MatchesRegex("ahead\\.[A-Za-z0-9]{6}\\.part"),
                          MatchesRegex("slow\\.jpg\\.[A-Za-z0-9]{6}\\.part")));
  EXPECT_TRUE(Held(dirs[0]));
  // The process's own sweep keeps them too.
  EXPECT_EQ(PartFilesRemoved(), 0);
  slow.gate->Open();
  save.join();
  ASSERT_FALSE(saved.second) << saved.second.ToString();
  EXPECT_EQ(ReadFile(getRootDir().first / "media/one-directory/slow.jpg"),
            "slow picture");
  EXPECT_EQ(PartFilesIn(dirs[0]).size(), 1u);
  ahead = FetchedImage();
  EXPECT_TRUE(PartFilesIn(dirs[0]).empty());
  EXPECT_EQ(DirsOf(::getpid()), dirs);
}

TEST_F(PartFilesTest, ADirectoryGoesAtOnceWhenItsProcessHasDied) {
  for (int signal : {0, SIGKILL}) {
    PartFilesHolder holder(8);
    // Its eight first downloads, all at once, made one directory.
    const std::vector<fs::path> dirs = DirsOf(holder.pid());
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(Entries(dirs[0]).size(), 8u);
    EXPECT_EQ(PartFilesRemoved(), 0) << "while its process lives";
    EXPECT_EQ(Entries(dirs[0]).size(), 8u);

    // One whose maker was gone before it locked it, and two that are none
    // of ours.
    const std::string unlocked = ".parts-1-AbCd12";
    fs::create_directories(Pictures() / unlocked);
    std::ofstream(Pictures() / unlocked / "a.jpg.Zz0099.part");
    for (const char* other : {".parts-1-AbCd", ".parts-x-AbCd12"}) {
      fs::create_directories(Pictures() / other);
      std::ofstream(Pictures() / other / "a.jpg.Zz0099.part");
    }

    holder.End(signal);
    EXPECT_EQ(PartFilesRemoved(), 9) << "signal " << signal;
    EXPECT_FALSE(fs::exists(dirs[0]));
    EXPECT_FALSE(fs::exists(Pictures() / unlocked));
    for (const char* other : {".parts-1-AbCd", ".parts-x-AbCd12"}) {
      EXPECT_EQ(Entries(Pictures() / other).size(), 1u) << other;
      fs::remove_all(Pictures() / other);
    }
  }
}

// A process that died in the middle of two stores' tries left their
// journals: the sweep asks, for each, which pictures committed rows name,
// and removes the rest of what the try put in place, but nothing that is
// not its own and nothing of a try it gets no answer for.
TEST_F(PartFilesTest, TheJournalsOfADeadProcessSayWhatToRemove) {
  BackOffice office;
  const auto options = settings::PictureDownloadOptions(office.Settings());
  Shop shop(office);
  for (const char* path :
       {"77/a.jpg", "77/b.jpg", "77/c.jpg", "77/d.jpg", "78/e.jpg"}) {
    shop.Picture(path, path);
  }
  const std::string dir77 = "/media/images/goods_library/77";
  const std::string dir78 = "/media/images/goods_library/78";
  std::fflush(nullptr);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    PlacedPictures p77({"catalog", "tarvel_77", 77, 5});
    PlacedPictures p78({"catalog", "tarvel_78", 78, 6});
    bool saved = true;
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) {
      saved = saved && !SaveImageFromURL("http://" + office.host() +
                                             "/data/attachment/77/" + name,
                                         dir77, name, options, nullptr, &p77)
                            .second;
    }
    saved = saved && !SaveImageFromURL("http://" + office.host() +
                                           "/data/attachment/78/e.jpg",
                                       dir78, "e.jpg", options, nullptr, &p78)
                          .second;
    (void)!::write(ready[1], saved ? "y" : "n", 1);
    ::pause();  // until killed, in the middle of both tries
    ::_exit(0);
  }
  ::close(ready[1]);
  char answer = 0;
  EXPECT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(answer, 'y') << "the dying process could not save its pictures";
  EXPECT_EQ(PartFilesRemoved(), 0) << "while its process lives";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Another store took d's path once it was free.
  const fs::path d = getRootDir().first / (dir77.substr(1) + "/d.jpg");
  fs::remove(d);
  std::ofstream(d) << "another store's d";

  LeftFiles removed = RemoveLeftPartFiles(
      [](const LeftTry&) { return std::optional<std::set<std::string>>(); });
  EXPECT_EQ(removed.pictures + removed.directories, 0) << "without an answer";
  EXPECT_THAT(DirsOf(child), ::testing::SizeIs(1));

  std::vector<std::string> asked;
  removed = RemoveLeftPartFiles([&](const LeftTry& left) {
    asked.push_back(left.store.database + " " + left.store.source_key + " " +
                    std::to_string(left.store.product_id) + " " +
                    std::to_string(left.store.connection_id));
    std::set<std::string> committed;
    if (left.store.product_id == 77) committed.insert(dir77 + "/a.jpg");
    return std::optional(committed);
  });
  EXPECT_THAT(asked, ::testing::UnorderedElementsAre("catalog tarvel_77 77 5",
                                                     "catalog tarvel_78 78 6"));
  EXPECT_EQ(removed.pictures, 3);  // b, c and e
  EXPECT_EQ(removed.directories, 1);
  EXPECT_EQ(removed.part_files, 0);
  EXPECT_EQ(Entries(Pictures() / "77"),
            (std::vector<std::string>{"a.jpg", "d.jpg"}));
  EXPECT_EQ(ReadFile(d), "another store's d");
  EXPECT_FALSE(fs::exists(Pictures() / "78"));
  EXPECT_THAT(DirsOf(child), ::testing::IsEmpty());
}

// A journal is a file like any other below media/: one that names files
// elsewhere (above the pictures, through a product directory that is a
// symbolic link, or a directory that is none of a product) removes none of
// them, whatever identity it gives.
TEST_F(PartFilesTest, AJournalRemovesNothingOutsideItsProductsDirectory) {
  const fs::path root = getRootDir().first;
  fs::create_directories(Pictures());
  fs::create_directories(root / "elsewhere/empty");
  std::ofstream(root / "outside.txt") << "keep";
  std::ofstream(root / "elsewhere/victim") << "keep";
  fs::create_directory_symlink(root / "elsewhere", Pictures() / "93");
  const fs::path dead = Pictures() / ".parts-1-Hostil";
  fs::create_directories(dead);
  std::string journal = StoreRecord({"catalog", "tarvel_93", 93, 1});
  for (const auto& [file, stored] :
       std::vector<std::pair<fs::path, std::string>>{
           {root / "outside.txt", "/outside.txt"},
           {root / "outside.txt",
            "/media/images/goods_library/../../outside.txt"},
           {root / "elsewhere/victim", "/media/images/goods_library/93/victim"},
       }) {
    journal += PictureRecord(stored, *IdentityOf(file.string()));
  }
  journal += DirectoryRecord("/elsewhere/empty");
  std::ofstream(dead / JournalName("Ab12Cd")) << journal;

  const LeftFiles removed = RemoveLeftPartFiles(
      [](const LeftTry&) { return std::optional(std::set<std::string>()); });
  EXPECT_EQ(removed.pictures + removed.directories, 0);
  EXPECT_EQ(ReadFile(root / "outside.txt"), "keep");
  EXPECT_EQ(ReadFile(root / "elsewhere/victim"), "keep");
  EXPECT_TRUE(fs::exists(root / "elsewhere/empty"));
  EXPECT_FALSE(fs::exists(dead));
  fs::remove(Pictures() / "93");
  fs::remove_all(root / "elsewhere");
  fs::remove(root / "outside.txt");
}

TEST_F(PartFilesTest, ADirectoryRemovedFromUnderTheProcessIsMadeAgain) {
  FetchedImage first = FetchImage(Refused(1), NoBackOffice());
  const std::vector<fs::path> before = DirsOf(::getpid());
  ASSERT_EQ(before.size(), 1u);

  // Where it cannot be made, the picture fails as its part file would.
  fs::remove_all(Pictures());
  std::ofstream(Pictures().string());
  auto [stored, err] =
      SaveImageFromURL(Refused(2), "/media/made-again", NoBackOffice());
  EXPECT_EQ(stored, "");
  EXPECT_EQ(err.ToString(),
            "创建文件失败: mkdir " + Pictures().string() + ": Not a directory");
  fs::remove(Pictures());

  FetchedImage second = FetchImage(Refused(3), NoBackOffice());
  const std::vector<fs::path> after = DirsOf(::getpid());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after, before);
  EXPECT_EQ(Entries(after[0]).size(), 1u);
  EXPECT_TRUE(Held(after[0]));
}

}  // namespace
}  // namespace util
