// Picture addresses are written by whoever edits goods in the shop. Driven
// through the real binary: a picture that leads back to the service's own
// GET /data (which started an import per import, without end), one that
// leads to the cloud's metadata address, names a web server would take for
// its settings, and addresses with bytes that cannot stand in a URL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/import_fixture.hpp"
#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::BackOfficeReply;
using test_support::HttpReply;
using ::testing::Contains;
using ::testing::HasSubstr;

class HostilePicturesTest : public test_support::ImportFixture {
 protected:
  std::string Picture(const std::string& path) const {
    return "http://" + office_.host() + "/data/attachment/" + path;
  }
  fs::path ProductDir() const {
    return service_->dir().path() / "media/images/goods_library" /
           db_->Value("SELECT id FROM product");
  }
  std::vector<std::string> Logged() const {
    return test_support::LogLines(service_->Stderr());
  }
};

TEST_F(HostilePicturesTest, PicturesNeverLeadBackToTheServiceOrInside) {
  // The service's port is only known once its options are made.
  test_support::ServiceOptions options = Options();
  const std::string own = std::to_string(port_);
  auto redirect = [](std::string location) {
    return [location](BackOfficeReply& reply) {
      reply = BackOfficeReply::Redirect(302, location);
    };
  };
  shop_
      .Page(121, {{.id = "1",
                   .title = "One",
                   .thumb = "ok.jpg",
                   .thumbs = {"loop.jpg", "loop-by-name.jpg", "meta.jpg"}}})
      .OnPicture("loop.jpg", redirect("http://127.0.0.1:" + own + "/data"))
      .OnPicture("loop-by-name.jpg",
                 redirect("http://localhost:" + own + "/data/"))
      .OnPicture("meta.jpg",
                 redirect("http://169.254.169.254/latest/meta-data/"));
  StartService(options);
  HttpReply reply = service_->Import(port_);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "1");

  // One import, and no other request reached the service.
  std::vector<std::string> requests;
  for (const std::string& line :
       test_support::RequestLines(service_->Stdout())) {
    if (line.find(" | ") != std::string::npos) requests.push_back(line);
  }
  ASSERT_EQ(requests.size(), 1u) << service_->Stdout();
  EXPECT_THAT(requests[0], HasSubstr("| GET     | /data"));
  EXPECT_EQ(service_->ImportSummaries().size(), 1u);

  const std::vector<std::string> lines = Logged();
  EXPECT_THAT(lines, Contains("保存图片失败: HTTP 请求失败: refused to connect "
                              "to 127.0.0.1 port " +
                              own +
                              ": the service's own port on an address of "
                              "this host, URL: " +
                              Picture("loop.jpg")));
  EXPECT_THAT(lines, Contains(::testing::AllOf(
                         HasSubstr("保存图片失败: HTTP 请求失败: refused to "
                                   "connect to "),
                         HasSubstr(" port " + own +
                                   ": the service's own port on an address "
                                   "of this host, URL: " +
                                   Picture("loop-by-name.jpg")))));
  EXPECT_THAT(lines,
              Contains("保存图片失败: HTTP 请求失败: refused to connect to "
                       "169.254.169.254 port 80: a link-local address, URL: " +
                       Picture("meta.jpg")));
  EXPECT_EQ(db_->Value("SELECT COUNT(*) FROM product_image"), "1");
  EXPECT_TRUE(fs::exists(ProductDir() / "ok.jpg"));
}

TEST_F(HostilePicturesTest, HiddenNamesAreRefusedAndOddBytesSentEncoded) {
  BackOfficeReply bytes;
  bytes.body = "picture bytes";
  for (const char* path :
       {"/data/attachment/sp%20ace.jpg", "/data/attachment/a%7Cb.jpg",
        "/data/attachment/q%22%3C%3E%60%7B%7D%5E%5C.jpg",
        "/data/attachment/%E4%B9%8C%E9%BE%99.jpg"}) {
    office_.Handle(path, bytes);
  }
  const std::vector<std::string> odd = {"sp ace.jpg", "a|b.jpg",
                                        "q\"<>`{}^\\.jpg", "乌龙.jpg"};
  std::vector<std::string> thumbs = {".htaccess", ".user.ini"};
  thumbs.insert(thumbs.end(), odd.begin(), odd.end());
  shop_.Page(
      121,
      {{.id = "1", .title = "One", .thumb = "main.jpg", .thumbs = thumbs}});
  StartService(Options());
  HttpReply reply = service_->Import(port_);
  EXPECT_EQ(reply.body, "1");

  const std::vector<std::string> lines = Logged();
  for (const char* hidden : {".htaccess", ".user.ini"}) {
    EXPECT_THAT(lines, Contains("保存图片失败: 创建文件失败: a name beginning "
                                "with \".\" would be a hidden file, URL: " +
                                Picture(hidden)));
    EXPECT_FALSE(fs::exists(ProductDir() / hidden)) << hidden;
  }
  // Saved under the name the address gives, bytes as they are.
  for (const std::string& name : odd) {
    EXPECT_EQ(test_support::ReadFile(ProductDir() / name), "picture bytes")
        << name;
  }
  EXPECT_EQ(db_->Value("SELECT COUNT(*) FROM product_image"), "5");
  // Nothing asked for a hidden file, and nothing went out raw.
  for (const auto& r : office_.Requests()) {
    EXPECT_EQ(r.target.find_first_of(" |\"<>`{}^\\"), std::string::npos)
        << r.target;
    EXPECT_EQ(r.path.find("/."), std::string::npos) << r.target;
  }
}

TEST_F(HostilePicturesTest, PartFilesOfKilledWorkersGoAtStartUp) {
  // What workers killed in the middle of downloads left, some a while ago.
  const auto now = fs::file_time_type::clock::now();
  const struct {
    const char* path;
    std::chrono::seconds age;
    bool kept;
  } files[] = {
      {"media/images/goods_library/7/.a.jpg.Ab12Cd.part",
       std::chrono::seconds(61), false},
      {"media/images/goods_library/8/sub/.c.jpg.AAAAAA.part",
       std::chrono::hours(50), false},
      // Perhaps still being written by another instance sharing media/.
      {"media/images/goods_library/7/.b.jpg.Zz9900.part",
       std::chrono::seconds(30), true},
      // Not part files, or not below the pictures.
      {"media/images/goods_library/7/a.jpg", std::chrono::hours(1), true},
      {"media/images/goods_library/7/notes.part", std::chrono::hours(1), true},
      {"media/images/goods_library/7/.x.part", std::chrono::hours(1), true},
      {"media/.d.jpg.Ab12Cd.part", std::chrono::hours(1), true},
  };
  test_support::ServiceOptions options = Options();
  options.cpus = {0, 1};
  options.prepare = [&](const test_support::TempDir& dir) {
    for (const auto& f : files) {
      dir.WriteFile(f.path, "part");
      fs::last_write_time(dir.path() / f.path, now - f.age);
    }
  };
  StartService(options);
  for (const auto& f : files) {
    EXPECT_EQ(fs::exists(service_->dir().path() / f.path), f.kept) << f.path;
  }
  // Once, by the parent, before the workers start.
  const std::vector<std::string> lines = Logged();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "removed 2 part files of picture downloads that never "
                       "finished"),
            1)
      << service_->Stderr();
}

}  // namespace
