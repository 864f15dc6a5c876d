// Hostile text from the back office is stored byte for byte, and picture
// addresses built to climb out of the media directory create nothing
// outside the product's own directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/import_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::Hex;

namespace fs = std::filesystem;
using test_support::BackOfficeReply;
using test_support::HttpReply;
using test_support::ShopGoods;

class UnsafeInputTest : public test_support::ImportFixture {
 protected:
  void Start() { StartService(Options("PHPSESSID=x; shopId=355")); }

  std::string Import() {
    HttpReply reply = service_->Import(port_);
    EXPECT_EQ(reply.status, 200);
    return reply.body;
  }
};

TEST_F(UnsafeInputTest, StoresHostileTextByteForByte) {
  struct Case {
    std::string id, name, category, keywords;
  };
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      {"1", "O'Brien \"quoted\" back\\slash", "cat'\"\\", "k'\"\\"},
      {"2", "nul\0inside"s, "c\0c"s, "k\0k"s},
      {"3", "emoji 😀🍵 乌龙", "🍵", "😀,🍵"},
      {"4", "x'); DROP TABLE product; --", "' OR '1'='1", "1;DELETE--"},
      {"5", "%s %n {} ${x} \x1b[31mred", "\\N", "NULL"},
  };
  std::vector<ShopGoods> goods;
  for (const Case& c : cases) {
    goods.push_back({.id = c.id,
                     .title = c.name,
                     .sub_title = c.keywords,
                     .thumbs = {""},
                     .category = c.category});
  }
  shop_.Page(121, goods);
  Start();
  EXPECT_EQ(Import(), "5");
  ASSERT_EQ(db_->Value("SELECT COUNT(*) FROM product"), "5");
  for (const Case& c : cases) {
    EXPECT_EQ(db_->Value("SELECT CONCAT_WS('|',HEX(name),HEX(category),"
                         "HEX(keywords)) FROM product WHERE source = "
                         "'tarvel_" +
                         c.id + "'"),
              Hex(c.name) + "|" + Hex(c.category) + "|" + Hex(c.keywords))
        << "goods " << c.id;
  }
  // The catalogue's tables are all still there.
  EXPECT_EQ(db_->Value("SELECT COUNT(*) FROM information_schema.TABLES "
                       "WHERE TABLE_SCHEMA = DATABASE()"),
            "2");
}

TEST_F(UnsafeInputTest, PictureAddressesStayInTheProductDirectory) {
  const std::vector<std::string> thumbs = {
      "../../../../escaped1.jpg",
      "..%2f..%2f..%2fescaped2.jpg",
      "%2e%2e/%2e%2e/%2e%2e/escaped3.jpg",
      "a/..",
      "..",
      "%2e%2e",
      "a/b/../../../../escaped4.jpg",
      std::string(300, 'L') + ".jpg",
      "ctl\x01\x1b\x7f.jpg",
      "tab\tnew\nline.jpg",
      "back\\..\\..\\escaped5.jpg",
  };
  shop_.Page(121, {{.id = "7",
                    .title = "Seven",
                    .thumb = "../../../../escaped0.jpg",
                    .thumbs = thumbs,
                    .category = "c"}});
  // Each address gets picture bytes under every form the download could
  // ask for it in, dot segments removed or not, so that a file is written.
  // These go after the shop's own pictures, which it serves as listed,
  // below /data/attachment/, and replace those of the same path.
  BackOfficeReply picture;
  picture.body = "picture bytes";
  for (const char* path :
       {"/escaped0.jpg", "/escaped1.jpg", "/escaped4.jpg",
        "/data/attachment/..%2f..%2f..%2fescaped2.jpg",
        "/data/attachment/%2e%2e/%2e%2e/%2e%2e/escaped3.jpg", "/escaped3.jpg",
        "/data/attachment/%2e%2e",
        "/data/attachment/back\\..\\..\\escaped5.jpg",
        "/data/attachment/back%5C..%5C..%5Cescaped5.jpg", "/data", "/data/",
        "/data/attachment/", "/data/attachment/a/.."}) {
    office_.Handle(path, picture);
  }
  office_.Handle("/data/attachment/" + thumbs[7], picture);
  Start();
  EXPECT_EQ(Import(), "1");
  ASSERT_EQ(db_->Value("SELECT COUNT(*) FROM product"), "1");
  const std::string id = db_->Value("SELECT id FROM product");
  const std::string product_dir = "/media/images/goods_library/" + id + "/";

  // Every stored picture path names a file right inside the product's
  // directory.
  for (const std::string& stored :
       db_->Column("SELECT image_url FROM product_image WHERE image_url "
                   "NOT LIKE 'http%' UNION SELECT thumb FROM product WHERE "
                   "thumb NOT LIKE 'http%'")) {
    ASSERT_TRUE(stored.starts_with(product_dir)) << stored;
    const std::string name = stored.substr(product_dir.size());
    EXPECT_EQ(name.find('/'), std::string::npos) << stored;
    EXPECT_NE(name, "..");
    EXPECT_NE(name, ".");
  }

  // The working directory holds the service's own files and, below media,
  // nothing but regular files in the product's directory (and the worker's
  // directory of part files, empty once the import is done).
  const fs::path work = service_->dir().path();
  const std::set<std::string> own = {".env",
                                     "config",
                                     "config/config.toml",
                                     "stdout.txt",
                                     "stderr.txt",
                                     "media",
                                     "media/images",
                                     "media/images/goods_library",
                                     "media/images/goods_library/" + id};
  for (const auto& entry : fs::recursive_directory_iterator(work)) {
    const std::string rel = fs::relative(entry.path(), work).string();
    if (own.contains(rel)) continue;
    if (rel.starts_with("media/images/goods_library/.parts-") &&
        entry.path().parent_path() == work / "media/images/goods_library" &&
        entry.is_directory() && !entry.is_symlink()) {
      continue;
    }
    EXPECT_EQ(entry.path().parent_path(),
              work / "media/images/goods_library" / id)
        << rel;
    EXPECT_TRUE(entry.is_regular_file() && !entry.is_symlink()) << rel;
  }
  // The climbing addresses were fetched and saved, inside.
  const fs::path product = work / "media/images/goods_library" / id;
  for (const char* name : {"escaped0.jpg", "escaped1.jpg", "escaped4.jpg"}) {
    EXPECT_EQ(test_support::ReadFile(product / name), "picture bytes") << name;
  }
  // And nothing landed beside the working directory.
  for (const auto& entry : fs::directory_iterator(work.parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find("escaped"),
              std::string::npos)
        << entry.path();
  }
}

}  // namespace
