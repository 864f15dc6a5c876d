// GET /data through the real binary: the whole import against the
// back-office fixture and a scratch catalogue, checked by its rows, its
// files and its console.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "services/product_service.hpp"
#include "support/http_client.hpp"
#include "support/import_fixture.hpp"
#include "support/log_lines.hpp"

namespace {

using test_support::BackOfficeReply;
using test_support::HttpReply;
using test_support::PictureBytes;
using test_support::ScratchDb;
using test_support::ServiceOptions;
using test_support::ShopGoods;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Rows = std::vector<std::string>;

// Shared ground for the tests below. A test fills the fake shop, calls Start once the shop is
// ready, and sends GET /data through GetData, which needs a started service. It then compares what
// the import left behind: table rows flattened into strings, stored files, and the service's
// console output. Generated ids differ between runs, so expected paths are built after the import
// with IdOf.
class GetDataTest : public test_support::ImportFixture {
 protected:
  // Starts the service on the scratch catalogue with one worker per CPU
  // of `cpus`.
  void Start(std::vector<int> cpus = {0}, int max_open_conns = 10,
             bool with_cookie = true) {
    ServiceOptions o = Options(
        with_cookie ? std::optional<std::string>(test_support::kShopCookie)
                    : std::nullopt);
    o.cpus = std::move(cpus);
    o.max_open_conns = max_open_conns;
    StartService(o);
  }

  // Blocks until the import has replied, so a test that must act during an import calls this from
  // a thread of its own.
  HttpReply GetData() { return service_->Import(port_); }

  // Every product as "source|name|barcode|category|price|keywords|thumb|
  // seq|status", by id.
  Rows Products() const {
    // Two more fields follow the status: 1 or 0 for whether created_at and updated_at are set.
    // CONCAT_WS skips NULL arguments but keeps empty strings, so an empty keywords shows as "||"
    // while a NULL one would shift the later fields left.
    return db_->Column(
        "SELECT CONCAT_WS('|',source,name,barcode,category,price,keywords,"
        "thumb,seq,status,created_at IS NOT NULL,updated_at IS NOT NULL) "
        "FROM product ORDER BY id");
  }
  // Every picture row as "source|image_url|is_main|seq|status", by id.
  Rows Images() const {
    // Ordering by the picture's own id gives insertion order, which is what lets the tests see the
    // main picture come before the gallery.
    return db_->Column(
        "SELECT CONCAT_WS('|',p.source,i.image_url,i.is_main,i.seq,i.status) "
        "FROM product_image i JOIN product p ON p.id = i.product_id "
        "ORDER BY i.id");
  }
  std::string IdOf(const std::string& source) const {
    return db_->Value("SELECT id FROM product WHERE source = '" + source + "'");
  }
  // Stored paths start with "/". It is cut off because std::filesystem would otherwise treat the
  // right-hand side as absolute and drop the service directory from the result.
  std::filesystem::path Media(const std::string& stored) const {
    return service_->dir().path() / stored.substr(1);
  }
  // The stderr lines without their date and time.
  Rows ErrLines() const { return test_support::LogLines(service_->Stderr()); }
  Rows Summaries() const { return service_->ImportSummaries(); }
};

TEST_F(GetDataTest, StoresEveryProductOnceWithItsPicturesAndFiles) {
  // Listed on both pages to give the import a repeat: six details are crawled but five products
  // stored. The price "abc" is not a number and ends up as 0.00, as does the empty price of 1005,
  // while "1e3" is read as 1000.00.
  const ShopGoods cup = {
      "1002", "Cup", "abc", "", "images/cup.jpg", {"images/cup.jpg"}};
  // The first product covers text handling: quotes and Chinese characters must survive the insert,
  // and the space and the full-width comma in its keywords both become plain commas. The empty
  // entry in its gallery yields no picture row.
  shop_
      .Page(121,
            {{"1001",
              "Tea \"Oolong\" 乌龙茶 'x'",
              "12.50",
              "红色 连衣裙，夏季",
              "images/a.jpg",
              {"images/a.jpg", "", "images/b.jpg"}},
             cup,
             {"1003", "Pot", "7", "", "images/missing.jpg", {"images/c.jpg"}}})
      .Page(150, {{"1004", "Bowl", "1e3", "", "", {"images/d.jpg"}},
                  {"1005", "Plate", "", "", "x/p.jpg", {"y/p.jpg", "z/p.jpg"}},
                  cup})
      .MissingPicture("images/missing.jpg");
  Start();

  HttpReply reply = GetData();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Content-Type"), "application/json");
  EXPECT_EQ(reply.body, "6");  // details crawled, the repeated one included

  const std::string base = "http://" + office_.host() + "/data/attachment/";
  const std::string m = "/media/images/goods_library/";
  const std::string a1 = m + IdOf("tarvel_1001") + "/";
  const std::string a2 = m + IdOf("tarvel_1002") + "/";
  const std::string a3 = m + IdOf("tarvel_1003") + "/";
  const std::string a4 = m + IdOf("tarvel_1004") + "/";
  const std::string a5 = m + IdOf("tarvel_1005") + "/";
  EXPECT_THAT(
      Products(),
      ElementsAre(
          "tarvel_1001|Tea \"Oolong\" 乌龙茶 "
          "'x'|B1001|茶|12.50|红色,连衣裙,夏季|" +
              a1 + "a.jpg|100|1|1|1",
          "tarvel_1002|Cup|B1002|茶|0.00||" + a2 + "cup.jpg|100|1|1|1",
          // The main picture failed: thumb keeps its source address.
          "tarvel_1003|Pot|B1003|茶|7.00||" + base +
              "images/missing.jpg|100|1|1|1",
          "tarvel_1004|Bowl|B1004|茶|1000.00|||100|1|1|1",
          "tarvel_1005|Plate|B1005|茶|0.00||" + a5 + "p.jpg|100|1|1|1"));
  // 1003 has no is_main row because its main picture could not be downloaded, and 1004 has none
  // because it names no main picture. In both cases the gallery pictures are still stored.
  EXPECT_THAT(
      Images(),
      ElementsAre(
          // The main picture repeated in the gallery: one file, two rows.
          "tarvel_1001|" + a1 + "a.jpg|1|100|1",
          "tarvel_1001|" + a1 + "a.jpg|0|100|1",
          "tarvel_1001|" + a1 + "b.jpg|0|100|1",
          "tarvel_1002|" + a2 + "cup.jpg|1|100|1",
          "tarvel_1002|" + a2 + "cup.jpg|0|100|1",
          "tarvel_1003|" + a3 + "c.jpg|0|100|1",
          "tarvel_1004|" + a4 + "d.jpg|0|100|1",
          // Three addresses, one file name: a file each, each number
          // used once.
          "tarvel_1005|" + a5 + "p.jpg|1|100|1",
          "tarvel_1005|" + a5 + "p-2.jpg|0|100|1",
          "tarvel_1005|" + a5 + "p-3.jpg|0|100|1"));
  // Comparing bytes shows that each file came from its own address. This matters most for the
  // three p.jpg pictures, where a mix-up of the numbered names would leave the rows above looking
  // right.
  EXPECT_EQ(test_support::ReadFile(Media(a1 + "a.jpg")),
            PictureBytes("images/a.jpg"));
  EXPECT_EQ(test_support::ReadFile(Media(a5 + "p.jpg")),
            PictureBytes("x/p.jpg"));
  EXPECT_EQ(test_support::ReadFile(Media(a5 + "p-2.jpg")),
            PictureBytes("y/p.jpg"));
  EXPECT_EQ(test_support::ReadFile(Media(a5 + "p-3.jpg")),
            PictureBytes("z/p.jpg"));
  EXPECT_FALSE(std::filesystem::exists(Media(a3 + "missing.jpg")));
  // a.jpg is both the main picture and a gallery entry of 1001, so a single request proves the
  // download was reused for the second row.
  int picture_requests = 0;
  for (const auto& r : office_.Requests()) {
    if (r.path == "/data/attachment/images/a.jpg") ++picture_requests;
    if (r.path.starts_with("/data/attachment/")) {
      EXPECT_FALSE(r.tls) << r.path;
      EXPECT_EQ(r.Header("Cookie"), "") << r.path;  // never the session
    }
  }
  EXPECT_EQ(picture_requests, 1);

  Rows err = ErrLines();
  EXPECT_THAT(err, Contains("商品已存在: Cup"));
  EXPECT_THAT(err, Contains("保存图片失败: HTTP 状态码错误: 404, URL: " + base +
                            "images/missing.jpg"));
  // The ten saved pictures count rows, not files: 3 for 1001, 2 for 1002, 1 each for 1003 and
  // 1004, and 3 for 1005. The one failure is missing.jpg.
  EXPECT_THAT(Summaries(),
              ElementsAre("import: 6 details crawled, 5 products stored, 1 "
                          "already stored, 0 failed, 10 pictures saved, 1 "
                          "pictures failed, in *"));

  // The shop unchanged: nothing stored again, the same count.
  const Rows products = Products();
  const Rows images = Images();
  EXPECT_EQ(GetData().body, "6");
  EXPECT_EQ(Products(), products);
  EXPECT_EQ(Images(), images);
  // The first import's summary is still in the list, so the last entry is taken. All six details
  // now count as already stored: the five products plus the repeated cup.
  EXPECT_EQ(Summaries().back(),
            "import: 6 details crawled, 0 products stored, 6 already stored, "
            "0 failed, 0 pictures saved, 0 pictures failed, in *");
}

// A detail whose title is longer than its column is crawled like any other:
// it counts in the reply, its insert fails at the database and is traced
// as failed, none of its pictures is fetched, and the products around it
// are stored.
TEST_F(GetDataTest, ADetailWhoseTitleDoesNotFitCountsAndOnlyItsInsertFails) {
  // 300 characters, more than the name column holds, so the server refuses the row with error
  // 1406.
  const std::string title(300, 'T');
  shop_.Page(121, {{"1", "One", "1", "", "a.jpg", {"b.jpg"}},
                   {"2", title, "2", "k", "long/a.jpg", {"long/b.jpg"}},
                   {"3", "Three", "3", "", "c.jpg", {"d.jpg"}}});
  Start();
  EXPECT_EQ(GetData().body, "3");

  const std::string m = "/media/images/goods_library/";
  const std::string a1 = m + IdOf("tarvel_1") + "/";
  const std::string a3 = m + IdOf("tarvel_3") + "/";
  EXPECT_THAT(
      Products(),
      ElementsAre("tarvel_1|One|B1|茶|1.00||" + a1 + "a.jpg|100|1|1|1",
                  "tarvel_3|Three|B3|茶|3.00||" + a3 + "c.jpg|100|1|1|1"));
  EXPECT_THAT(Images(), ElementsAre("tarvel_1|" + a1 + "a.jpg|1|100|1",
                                    "tarvel_1|" + a1 + "b.jpg|0|100|1",
                                    "tarvel_3|" + a3 + "c.jpg|1|100|1",
                                    "tarvel_3|" + a3 + "d.jpg|0|100|1"));
  // The long/ prefix belongs to the refused product alone, so one request under it would mean
  // pictures were fetched although the product row was not inserted.
  for (const auto& r : office_.Requests()) {
    EXPECT_FALSE(r.path.starts_with("/data/attachment/long/")) << r.path;
  }

  const std::string error =
      "Error 1406 (22001): Data too long for column 'name' at row 1";
  EXPECT_THAT(ErrLines(), Contains("保存商品失败: " + error));
  // The trace's failed form: location and error, then time, rows and the
  // statement with its values.
  auto literal = [](const std::string& text) {
    // Puts a backslash before each regex metacharacter so that the text matches itself. In the
    // replacement, $& stands for the matched character, so "(" becomes "\(". Without this the
    // parentheses of the INSERT would act as groups.
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"),
                              R"(\$&)");
  };
  const std::string base = "http://" + office_.host() + "/data/attachment/";
  // Matches the first of two lines: date and time, then the source position and the error, wrapped
  // in terminal colour codes. regex_match needs the whole line to fit, so any extra text counts as
  // a mismatch.
  const std::regex failed_head(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \x1b\[31;1msrc/\S+\.cpp:\d+ )"
      R"(\x1b\[35;1m)" +
      literal(error));
  const std::regex failed_statement(
      R"(\x1b\[0m\x1b\[33m\[\d+\.\d{3}ms\] \x1b\[34;1m\[rows:0\]\x1b\[0m )" +
      literal("INSERT INTO `product` (`name`,`barcode`,`category`,`price`,"
              "`keywords`,`thumb`,`seq`,`source`,`status`) VALUES ('" +
              title + "','B2','茶',2,'k','" + base +
              "long/a.jpg',100,'tarvel_2',1) RETURNING `id`,`created_at`,"
              "`updated_at`"));
  const Rows out = test_support::SplitLines(service_->Stdout());
  int failed = 0;
  // The bound is written as i + 1 < size so that out[i + 1] exists for every head examined. Empty
  // output skips the loop, where size() - 1 would wrap around.
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (std::regex_match(out[i], failed_head)) {
      ++failed;
      EXPECT_TRUE(std::regex_match(out[i + 1], failed_statement)) << out[i + 1];
    }
  }
  EXPECT_EQ(failed, 1);
  // Four pictures are two each for products 1 and 3. Those of the refused product were not
  // attempted, so they count neither as saved nor as failed.
  EXPECT_THAT(Summaries(),
              ElementsAre("import: 3 details crawled, 2 products stored, 0 "
                          "already stored, 1 failed, 4 pictures saved, 0 "
                          "pictures failed, in *"));
}

TEST_F(GetDataTest, WithoutTheCookieNothingReachesTheBackOffice) {
  shop_.Page(121, {{"1", "One", "1", "", "a.jpg", {"a.jpg"}}});
  // The last argument starts the service without a shop cookie. The import must then be refused
  // with a message naming the setting, before a single request goes out.
  Start({0}, 10, false);
  HttpReply reply = GetData();
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_THAT(reply.body, HasSubstr("SHOP_COOKIE"));
  EXPECT_TRUE(office_.Requests().empty());
  EXPECT_TRUE(Products().empty());
}

TEST_F(GetDataTest, OneProductSendsItsStatementsInOrder) {
  shop_.Page(121, {{"7", "Seven", "3.5", "k", "a.jpg", {"b.jpg"}}});
  Start();
  // An assertion rather than an expectation, because the id looked up next and every statement
  // built from it depend on the product being stored.
  ASSERT_EQ(GetData().body, "1");
  const std::string id = IdOf("tarvel_7");
  const std::string dir = "/media/images/goods_library/" + id + "/";
  Rows statements;
  // Captures the statement that follows the row count in each trace entry, up to the end of the
  // line. The optional minus sign also admits a negative row count.
  static const std::regex entry(R"(\[rows:-?\d+\]\x1b\[0m ([^\n]*))");
  const std::string out = service_->Stdout();
  for (std::sregex_iterator it(out.begin(), out.end(), entry), end; it != end;
       ++it) {
    // The update carries the current time, so quoted timestamps with a fraction are replaced by
    // '*' to make the statement comparable.
    statements.push_back(std::regex_replace(
        (*it)[1].str(), std::regex(R"('\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+')"),
        "'*'"));
  }
  const std::string base = "http://" + office_.host() + "/data/attachment/";
  // The product's lock, named by the server after the database and the
  // source key as the column's collation compares it.
  const std::string lock =
      "CONCAT('catalog-import:product:', LEFT(SHA2(CONCAT(SHA2('" +
      db_->name() +
      "', 256), TRIM(TRAILING WEIGHT_STRING(CONVERT(' ' USING utf8mb4) "
      "COLLATE utf8mb4_general_ci LEVEL 1) FROM WEIGHT_STRING(CONVERT("
      "'tarvel_7' USING utf8mb4) COLLATE utf8mb4_general_ci LEVEL 1))), 256), "
      "41))";
  // The lock surrounds everything from the duplicate check to the last picture. Its name is the
  // 23-character prefix plus 41 hash digits, 64 in all, the longest lock name MySQL accepts; the
  // timeout of 0 means GET_LOCK does not wait. The product is first inserted with the back-office
  // address as its thumb, which is changed to the local path after the main picture's row exists.
  EXPECT_THAT(
      statements,
      ElementsAre(
          "SELECT GET_LOCK(" + lock + ", 0)",
          "SELECT COUNT(`product`.`id`) FROM `product` WHERE "
          "`product`.`source` = 'tarvel_7' AND `product`.`barcode` = 'B7' AND "
          "`product`.`name` = 'Seven'",
          "INSERT INTO `product` (`name`,`barcode`,`category`,`price`,"
          "`keywords`,`thumb`,`seq`,`source`,`status`) VALUES ('Seven','B7',"
          "'茶',3.5,'k','" +
              base +
              "a.jpg',100,'tarvel_7',1) RETURNING `id`,`created_at`,"
              "`updated_at`",
          "SELECT COUNT(`product_image`.`id`) FROM `product_image` WHERE "
          "`product_image`.`product_id` = " +
              id + " AND `product_image`.`image_url` = '" + base + "a.jpg'",
          "INSERT INTO `product_image` (`product_id`,`image_url`,`is_main`,"
          "`seq`,`status`) VALUES (" +
              id + ",'" + dir +
              "a.jpg',true,100,1) RETURNING `id`,`created_at`,`updated_at`",
          "UPDATE `product` SET `thumb`='" + dir +
              "a.jpg',`updated_at`='*' WHERE `product`.`id` = " + id,
          "SELECT COUNT(`product_image`.`id`) FROM `product_image` WHERE "
          "`product_image`.`product_id` = " +
              id + " AND `product_image`.`image_url` = '" + base + "b.jpg'",
          "INSERT INTO `product_image` (`product_id`,`image_url`,`is_main`,"
          "`seq`,`status`) VALUES (" +
              id + ",'" + dir +
              "b.jpg',false,100,1) RETURNING `id`,`created_at`,`updated_at`",
          "SELECT RELEASE_LOCK(" + lock + ")"));
}

TEST_F(GetDataTest, TheWorkerKeepsServingWhileItImports) {
  shop_.Page(121, {{"1", "One", "1", "", "a.jpg", {"a.jpg"}}});
  // The detail is held until the POST has its answer: the import is under
  // way all the while.
  std::atomic<bool> asked{false};
  // Shared because the handler keeps its own reference: the held reply and this test both use the
  // gate.
  const auto gate = std::make_shared<test_support::ReplyGate>();
  shop_.OnDetail("1", [&asked, gate](BackOfficeReply& held) {
    asked = true;
    held.gate = gate;
  });
  // One CPU means one worker, so the POST below can be answered only by the worker that is busy
  // importing.
  Start({0});
  std::string body;
  std::thread import([this, &body] { body = GetData().body; });
  while (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(test_support::Fetch(port_, "POST", "/data").status, 201);
  // Must come before the join: the import waits for the held detail, so joining first would block
  // forever.
  gate->Open();
  import.join();
  EXPECT_EQ(body, "1");
}

TEST_F(GetDataTest, OverlappingImportsStoreEachProductOnce) {
  // Four pages of five goods give 20 products, with ids from 1210 to 1244 and no repeats. Each has
  // a main picture and a different gallery picture, hence 40 picture rows, 20 of them main.
  for (int page = 121; page <= 124; ++page) {
    std::vector<ShopGoods> goods;
    for (int i = 0; i < 5; ++i) {
      std::string id = std::to_string(page * 10 + i);
      goods.push_back(
          {id, "G" + id, "1", "", "m" + id + ".jpg", {"g" + id + ".jpg"}});
    }
    shop_.Page(page, goods);
  }
  // Three imports in one worker on a pool of two connections, then three
  // spread over two workers.
  for (std::vector<int> cpus : {std::vector<int>{0}, std::vector<int>{0, 1}}) {
    // Picture rows go first because they refer to products. Emptying both tables makes the second
    // round store everything again instead of finding it there.
    db_->Exec("DELETE FROM product_image");
    db_->Exec("DELETE FROM product");
    Start(cpus, 2);
    // Sized before the threads start, so the references they write through stay valid, and each
    // thread has a string of its own.
    std::vector<std::string> bodies(3);
    std::vector<std::thread> imports;
    for (auto& body : bodies) {
      imports.emplace_back([this, &body] { body = GetData().body; });
    }
    for (auto& t : imports) t.join();
    // The reply counts crawled details, so each import answers 20 even when another one stored the
    // products. The table counts below are what show that nothing was stored twice.
    EXPECT_THAT(bodies, ElementsAre("20", "20", "20"));
    EXPECT_EQ(db_->Value("SELECT COUNT(*) FROM product"), "20");
    EXPECT_EQ(db_->Value("SELECT COUNT(DISTINCT source) FROM product"), "20");
    EXPECT_EQ(db_->Value("SELECT COUNT(*) FROM product_image"), "40");
    EXPECT_EQ(db_->Value("SELECT COUNT(*) FROM product_image WHERE is_main"),
              "20");
    // Lets go of this round's service before the next round empties the tables and starts another
    // with its own set of CPUs.
    service_.reset();
  }
}

TEST_F(GetDataTest, AFailedCommitStoresNothingAndTheNextImportStoresIt) {
  shop_.Page(121, {{"9", "Nine", "1", "", "a.jpg", {"b.jpg"}}});
  // The first download of b.jpg cuts the catalogue's connections, so the
  // product's transaction dies before its commit.
  std::atomic<bool> cut{false};
  const ScratchDb* db = db_.get();
  shop_.OnPicture("b.jpg", [&cut, db](BackOfficeReply&) {
    // exchange returns the previous value, so the first request goes on to cut the connections and
    // later ones leave at once. That lets the second import succeed.
    if (cut.exchange(true)) return;
    // Lists the connections to this scratch database alone and leaves out the one running the
    // query, so other databases on the same server are not disturbed.
    for (const std::string& id : db->Column(
             "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" +
             db->name() + "' AND ID <> CONNECTION_ID()")) {
      db->Exec("KILL CONNECTION " + id);
    }
  });
  Start();
  // The detail was crawled, so the reply is still 1 although the product was lost.
  EXPECT_EQ(GetData().body, "1");
  EXPECT_TRUE(Products().empty());
  EXPECT_TRUE(Images().empty());
  Rows err = ErrLines();
  EXPECT_THAT(err, Contains(HasSubstr("创建 ProductImage 失败: ")));
  EXPECT_THAT(err, Contains(HasSubstr("提交事务失败: ")));
  // Both pictures count as failed, including a.jpg, which was handled before the cut: its row was
  // rolled back together with the product.
  EXPECT_THAT(Summaries(),
              ElementsAre("import: 1 details crawled, 0 products stored, 0 "
                          "already stored, 1 failed, 0 pictures saved, 2 "
                          "pictures failed, in *"));

  // The same service is asked again, so it must open new connections by itself. One product and
  // two picture rows show that the rolled-back attempt left nothing that passes for an already
  // stored product.
  EXPECT_EQ(GetData().body, "1");
  EXPECT_EQ(Products().size(), 1u);
  EXPECT_EQ(Images().size(), 2u);
}

}  // namespace
