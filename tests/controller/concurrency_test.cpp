// SHOP_CONCURRENCY through the real binary: an import with requests side by
// side leaves the rows, ids, files, reply and console lines of the import
// that sends one request at a time, keeps at most that many requests open
// at the back office, and backs off when the back office is busy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/import_fixture.hpp"
#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::BackOfficeReply;
using test_support::ScratchDb;
using test_support::ShopGoods;
using ::testing::Contains;
using ::testing::Not;
using Rows = std::vector<std::string>;

// What one import leaves behind, times masked.
struct Outcome {
  std::string reply;
  Rows products;
  Rows images;
  std::map<std::string, std::string> files;  // below media/, with bytes
  Rows out;                                  // after the banner
  Rows err;                                  // without the log stamps
  int most_open = 0;
};

// `line` with its times, and the name of the catalogue `db`, masked.
std::string Mask(std::string line, const std::string& db) {
  for (size_t at; (at = line.find(db)) != std::string::npos;) {
    line.replace(at, db.size(), "<db>");
  }
  static const std::regex kElapsed(R"(\[\d+\.\d+ms\])");
  static const std::regex kDateTime(
      R"(\d{4}[-/]\d{2}[-/]\d{2} \d{2}:\d{2}:\d{2}(\.\d+)?)");
  static const std::regex kRequestLine(
      R"(^\d{2}:\d{2}:\d{2} \| (\d+) \|\s+\S+)");
  static const std::regex kSummaryTime(R"(^(import: .*), in \S+$)");
  line = std::regex_replace(line, kElapsed, "[*ms]");
  line = std::regex_replace(line, kDateTime, "*");
  line = std::regex_replace(line, kRequestLine, "* | $1 | *");
  return std::regex_replace(line, kSummaryTime, "$1, in *");
}

// The first line where `b` differs from `a`, for a readable failure.
void ExpectSameLines(const Rows& a, const Rows& b, const char* what) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  if (i == a.size() && i == b.size()) return;
  ADD_FAILURE() << what << " differ at line " << i << " of " << a.size()
                << " and " << b.size() << ":\n  "
                << (i < a.size() ? a[i] : "(none)") << "\n  "
                << (i < b.size() ? b[i] : "(none)");
}

// Whether `line` is one of the crawl's, which may fall anywhere between
// the store's lines once the store runs beside the crawl.
bool IsCrawlLine(const std::string& line) {
  for (const char* start : {"Initializing StartCrawlProduct...", "列表地址： ",
                            "StartCrawlDetail...", "详情地址： ",
                            "解析商品信息失败: ", "没有商品ID",
                            "详情页请求失败: ", "解析商品ID失败: "}) {
    if (line.starts_with(start)) return true;
  }
  return false;
}

// Expects the lines of `b` to be those of `a`, no line added or lost: the
// crawl's in the same order, and the rest (the store's) in the same order.
void ExpectSameLinesInOrder(const Rows& a, const Rows& b, const char* what) {
  auto part = [](const Rows& lines, bool crawl) {
    Rows kept;
    for (const std::string& line : lines) {
      if (IsCrawlLine(line) == crawl) kept.push_back(line);
    }
    return kept;
  };
  ExpectSameLines(part(a, true), part(b, true),
                  (std::string(what) + ", the crawl's lines,").c_str());
  ExpectSameLines(part(a, false), part(b, false),
                  (std::string(what) + ", the store's lines,").c_str());
}

class ConcurrencyTest : public test_support::ImportFixture {
 protected:
  // What a catalogue holds before the imports.
  using Prepare = std::function<void(const ScratchDb&)>;

  // `imports` imports, one after the other, with SHOP_CONCURRENCY `n` into
  // fresh tables (after `prepare`).
  Outcome Import(const std::string& n, int imports = 1,
                 const Prepare& prepare = {}) {
    ScratchDb db(db_->server());
    if (prepare) prepare(db);
    int port = test_support::FreePort();
    test_support::ServiceOptions o = test_support::ShopServiceOptions(
        office_, port, std::string(test_support::kShopCookie), db.name());
    o.env["SHOP_CONCURRENCY"] = n;
    test_support::Service service(o);
    Outcome outcome;
    if (!service.WaitUntilServing(port)) {
      ADD_FAILURE() << service.Stderr();
      return outcome;
    }
    office_.ClearRecord();
    for (int i = 0; i < imports; ++i) {
      outcome.reply += service.Import(port).body + ";";
    }
    outcome.most_open = office_.MostOpenRequests();
    outcome.products = db.Column(
        "SELECT CONCAT_WS('|',id,source,name,barcode,category,price,keywords,"
        "thumb,seq,status) FROM product ORDER BY id");
    outcome.images = db.Column(
        "SELECT CONCAT_WS('|',id,product_id,image_url,is_main,seq,status) "
        "FROM product_image ORDER BY id");
    const std::filesystem::path media = service.dir().path() / "media";
    if (std::filesystem::exists(media)) {
      for (const auto& entry :
           std::filesystem::recursive_directory_iterator(media)) {
        if (!entry.is_regular_file()) continue;
        outcome.files[std::filesystem::relative(entry.path(), media)] =
            test_support::ReadFile(entry.path());
      }
    }
    for (std::string& line : test_support::RequestLines(service.Stdout())) {
      outcome.out.push_back(Mask(std::move(line), db.name()));
    }
    outcome.err = test_support::LogLines(service.Stderr());
    return outcome;
  }

  // Imports with 1, 8 and 64, expects the same outcome of all of them, and
  // gives that of 8. The sanitizer builds leave 64 out: it runs the code
  // that 8 runs, with eight times the threads and connections, which costs
  // them most of the test's time; the normal build keeps it.
  Outcome ExpectTheSameAtEveryConcurrency(size_t products, int imports = 1,
                                          const Prepare& prepare = {}) {
    Outcome one = Import("1", imports, prepare);
    EXPECT_EQ(one.products.size(), products);
    EXPECT_EQ(one.most_open, 1);
    Outcome eight;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    for (const char* n : {"8"}) {
#else
    for (const char* n : {"8", "64"}) {
#endif
      SCOPED_TRACE(n);
      Outcome other = Import(n, imports, prepare);
      EXPECT_EQ(other.reply, one.reply);
      ExpectSameLines(one.products, other.products, "products");
      ExpectSameLines(one.images, other.images, "pictures");
      EXPECT_TRUE(other.files == one.files);
      ExpectSameLinesInOrder(one.out, other.out, "standard output");
      ExpectSameLinesInOrder(one.err, other.err, "standard error");
      EXPECT_LE(other.most_open, std::stoi(n));
      if (eight.reply.empty()) eight = std::move(other);
    }
    return eight;
  }

  // Pictures the back office was asked for.
  std::vector<std::string> PictureRequests() const {
    std::vector<std::string> paths;
    for (const auto& r : office_.Requests()) {
      if (r.path.starts_with("/data/attachment/")) paths.push_back(r.path);
    }
    return paths;
  }

  // Goods `first`.. on `page`, each with a main picture and a second one.
  static std::vector<ShopGoods> Goods(int first, int count) {
    std::vector<ShopGoods> goods;
    for (int i = first; i < first + count; ++i) {
      std::string id = std::to_string(i);
      goods.push_back({id,
                       "Goods " + id,
                       "1." + id,
                       "k" + id,
                       "images/" + id + "a.jpg",
                       {"images/" + id + "a.jpg", "images/" + id + "b.jpg"}});
    }
    return goods;
  }
};

TEST_F(ConcurrencyTest, RepliesDelayedAtRandomGiveTheSameImport) {
  std::mutex mu;
  std::mt19937 random(17);
  auto delay = [&](BackOfficeReply& reply) {
    std::lock_guard lock(mu);
    reply.delay = std::chrono::milliseconds(random() % 6);
  };
  for (int page = 121; page <= 126; ++page) {
    std::vector<ShopGoods> goods = Goods(page * 100, 20);
    shop_.Page(page, goods).OnList(page, delay);
    for (const ShopGoods& g : goods) {
      shop_.OnDetail(g.id, delay);
      for (const std::string& picture : g.thumbs)
        shop_.OnPicture(picture, delay);
    }
  }
  // Side by side indeed.
  EXPECT_GT(ExpectTheSameAtEveryConcurrency(120).most_open, 1);
}

TEST_F(ConcurrencyTest, FailuresAndRepeatsGiveTheSameImport) {
  const ShopGoods one = {"1", "One", "1", "", "images/1.jpg", {"images/1.jpg"}};
  shop_
      .Page(121, {one,
                  {"2", "Two"},
                  one,
                  {"3", "Three"},
                  {"4", "Four", "1", "", "images/gone.jpg", {"images/4.jpg"}},
                  {"5",
                   "Five",
                   "1",
                   "",
                   "x/5.jpg",
                   {"x/5.jpg", "y/5.jpg", "x/5.jpg"}}})
      .Page(122, Goods(10, 20))
      .Page(123, {one})
      .Page(124, Goods(40, 3))
      .MissingPicture("images/gone.jpg")
      .MissingPicture("images/12b.jpg")
      .OnDetail("2", [](BackOfficeReply& r) { r.status = 500; })
      .OnDetail("3", [](BackOfficeReply& r) { r.body = "{}"; })
      .OnList(124, [](BackOfficeReply& r) { r.status = 500; })
      .OnList(126, [](BackOfficeReply& r) { r.body = "not a list"; });
  // 1, 4 and 5 of page 121 and the 20 of page 122; the second import
  // finds them all stored.
  Outcome outcome = ExpectTheSameAtEveryConcurrency(23, 2);
  const std::string office =
      "https://" + office_.host() + "/shop/manage/goods/";
  EXPECT_THAT(outcome.err,
              Contains("详情页请求失败: Internal Server Error, URL: " + office +
                       "edit?goods_id=2"));
  EXPECT_THAT(outcome.err,
              Contains("详情页请求失败: Internal Server Error, URL: " + office +
                       "list?status=1&page=124&pageSize=20"));
  EXPECT_THAT(outcome.err, Contains("商品已存在: One"));
  EXPECT_THAT(outcome.err, Contains(::testing::StartsWith("解析商品ID失败: ")));
  EXPECT_THAT(outcome.out,
              Contains(::testing::StartsWith("解析商品信息失败: ")));
}

// Products stored already stand between new ones whose pictures are slow:
// a product that is there already ends its store at once, and yet the
// rows, ids, files and lines of those after it come after those of the
// slow ones before it.
TEST_F(ConcurrencyTest, StoredProductsBetweenSlowPicturesGiveTheSameImport) {
  std::vector<ShopGoods> goods = Goods(6011, 20);
  for (size_t i = 0; i < goods.size(); i += 3) {
    shop_.OnPicture(goods[i].thumbs[1], [](BackOfficeReply& r) {
      r.delay = std::chrono::milliseconds(150);
    });
  }
  shop_.Page(121, goods).Page(122, Goods(6111, 10));
  const Prepare stored = [&goods](const ScratchDb& db) {
    // Every third goods item, beginning with the second, is there already.
    for (size_t i = 1; i < goods.size(); i += 3) {
      const ShopGoods& g = goods[i];
      db.Exec(
          "INSERT INTO product (name,barcode,category,price,keywords,"
          "thumb,source) VALUES ('" +
          g.title + "','B" + g.id + "','茶',1,'','','tarvel_" + g.id + "')");
    }
  };
  Outcome outcome = ExpectTheSameAtEveryConcurrency(30, 1, stored);
  EXPECT_THAT(outcome.err, Contains("商品已存在: Goods 6012"));
}

// A goods id listed twice on one page is fetched once; one listed on
// several pages is crawled, and meets the store, once for each page.
TEST_F(ConcurrencyTest, RepeatedGoodsIdsGiveTheSameImport) {
  const std::vector<ShopGoods> g = Goods(1, 6);
  shop_.OnPicture(g[0].thumbs[1], [](BackOfficeReply& r) {
    r.delay = std::chrono::milliseconds(100);
  });
  shop_.Page(121, {g[0], g[1], g[0], g[2], g[1]})
      .Page(122, {g[0], g[3]})
      .Page(123, {g[1], g[4], g[0], g[5]});
  Outcome outcome = ExpectTheSameAtEveryConcurrency(6);
  EXPECT_EQ(outcome.reply, "9;");
  EXPECT_EQ(
      std::count(outcome.err.begin(), outcome.err.end(), "商品已存在: Goods 1"),
      2);
}

// Goods whose details are the same and whose ids the catalogue holds equal
// (letter case, trailing spaces) are one product, however close their
// stores come: the second is found stored, at every concurrency.
TEST_F(ConcurrencyTest, IdsTheCatalogueHoldsEqualAreOneProduct) {
  const auto same = [this](const std::string& id, const std::string& title) {
    const std::string picture = "images/" + id + ".jpg";
    // Slow, so that the next store comes while this one is under way.
    shop_.OnPicture(picture, [](BackOfficeReply& r) {
      r.delay = std::chrono::milliseconds(200);
    });
    return ShopGoods{.id = id,
                     .title = title,
                     .thumb = picture,
                     .thumbs = {picture},
                     .goods_code = "C1"};
  };
  shop_.Page(121, {same("ab1", "Same ab"), same("AB1", "Same ab")})
      .Page(122, {same("pad01", "Same pad"), same("pad01 ", "Same pad")});
  Outcome outcome = ExpectTheSameAtEveryConcurrency(2);
  EXPECT_THAT(outcome.err, Contains("商品已存在: Same ab"));
  EXPECT_THAT(outcome.err, Contains("商品已存在: Same pad"));
}

// Two imports at once, one request at a time each, meet the two ids in
// opposite orders: each one's first store comes while the other's is under
// way, and the later one waits for it.
TEST_F(ConcurrencyTest, OverlappingImportsStoreEqualIdsOnce) {
  for (const char* id : {"ab1", "AB1"}) {
    const std::string picture = "images/" + std::string(id) + ".jpg";
    shop_.OnPicture(picture, [](BackOfficeReply& r) {
      r.delay = std::chrono::milliseconds(500);
    });
    shop_.Page(121, {{.id = id,
                      .title = "Same",
                      .thumb = picture,
                      .thumbs = {picture},
                      .goods_code = "C1"}});
  }
  auto lists = std::make_shared<std::atomic<int>>(0);
  shop_.OnList(121, [lists](BackOfficeReply& r) {
    if (++*lists == 2) {
      r.body = R"({"error":0,"list":[{"id":"AB1"},{"id":"ab1"}]})";
    }
  });
  ASSERT_NO_FATAL_FAILURE(StartService(Options()));
  auto first = std::async(std::launch::async,
                          [this] { return service_->Import(port_).body; });
  EXPECT_EQ(service_->Import(port_).body, "2");
  EXPECT_EQ(first.get(), "2");
  EXPECT_EQ(db_->Value("SELECT COUNT(*) FROM product"), "1");
  Rows summaries = service_->ImportSummaries();
  for (std::string& line : summaries) line = Mask(line, db_->name());
  EXPECT_THAT(
      summaries,
      ::testing::UnorderedElementsAre(
          "import: 2 details crawled, 1 products stored, 1 already stored, 0 "
          "failed, 2 pictures saved, 0 pictures failed, in *",
          "import: 2 details crawled, 0 products stored, 2 already stored, 0 "
          "failed, 0 pictures saved, 0 pictures failed, in *"));
}

// What is stored already, or bound to fail its insert, has none of its
// pictures fetched, though pictures go ahead of their store.
TEST_F(ConcurrencyTest, NoPictureIsFetchedForAProductThatDoesNotGoIn) {
  std::vector<ShopGoods> goods = Goods(1, 20);
  goods[3].title = std::string(300, 'T');  // longer than its column
  shop_.Page(121, goods).Page(122, Goods(21, 20));
  ScratchDb db(db_->server());
  int port = test_support::FreePort();
  test_support::ServiceOptions o = test_support::ShopServiceOptions(
      office_, port, std::string(test_support::kShopCookie), db.name());
  o.env["SHOP_CONCURRENCY"] = "8";
  test_support::Service service(o);
  ASSERT_TRUE(service.WaitUntilServing(port)) << service.Stderr();
  office_.ClearRecord();
  EXPECT_EQ(service.Import(port).body, "40");
  std::vector<std::string> pictures = PictureRequests();
  EXPECT_EQ(pictures.size(), 39u * 2);
  EXPECT_THAT(pictures, Not(Contains("/data/attachment/images/4a.jpg")));
  // The second import finds every product stored.
  office_.ClearRecord();
  EXPECT_EQ(service.Import(port).body, "40");
  EXPECT_THAT(PictureRequests(), ::testing::IsEmpty());
}

TEST_F(ConcurrencyTest, CookiesGoWithTheLaterRequestsOfEveryLane) {
  auto sets = [](const char* cookie) {
    return [cookie](BackOfficeReply& r) {
      r.headers.emplace_back("Set-Cookie", cookie);
    };
  };
  shop_.Page(121, Goods(1, 8))
      .Page(122, Goods(11, 8))
      .OnList(121, sets("list=1; Path=/"))
      .OnDetail("1", sets("detail=1; Path=/"));
  const std::string session = test_support::kShopCookie;
  for (const char* n : {"1", "4"}) {
    Outcome outcome = Import(n);
    ASSERT_EQ(outcome.products.size(), 16u) << n;
    // As with one client for the list pages and one for the details: a
    // list page's cookie goes with the list pages after it, a detail's with
    // the details after it, whichever connection they take.
    for (const auto& r : office_.Requests()) {
      if (r.QueryValue("page") == "122") {
        EXPECT_EQ(r.Header("Cookie"), session + "; list=1") << n;
      }
      std::optional<std::string> id = r.QueryValue("goods_id");
      if (id && std::stoi(*id) > 10) {
        EXPECT_EQ(r.Header("Cookie"), session + "; detail=1")
            << n << " " << *id;
      }
    }
  }
}

TEST_F(ConcurrencyTest, ABusyBackOfficeHalvesTheConcurrencyAndIsAskedAgain) {
  shop_.Page(121, Goods(1, 20)).Page(122, Goods(21, 20));
  const std::string detail =
      "https://" + office_.host() + "/shop/manage/goods/edit?goods_id=7";
  const struct {
    const char* concurrency;
    int detail_requests;
    std::string line;
  } cases[] = {
      {"1", 1, "详情页请求失败: Too Many Requests, URL: " + detail},
      {"8", 2,
       "the back office answered 429: at most 4 requests at once from now "
       "on; retrying in 1 s: " +
           detail},
  };
  for (const auto& c : cases) {
    std::atomic<int> asked{0};
    shop_.OnDetail("7", [&asked](BackOfficeReply& r) {
      if (++asked > 1) return;
      r.status = 429;
      r.headers.emplace_back("Retry-After", "1");
      r.body = "slow down";
    });
    Outcome outcome = Import(c.concurrency);
    EXPECT_EQ(asked, c.detail_requests) << c.concurrency;
    EXPECT_THAT(outcome.err, Contains(c.line)) << c.concurrency;
    bool stored = c.detail_requests == 2;
    EXPECT_EQ(outcome.products.size(), stored ? 40u : 39u) << c.concurrency;
    EXPECT_LE(outcome.most_open, std::stoi(c.concurrency));

    // Once asked again, the service keeps to half as many.
    std::vector<test_support::BackOfficeRequest> requests = office_.Requests();
    auto retry = std::find_if(
        requests.begin(), requests.end(), [&, seen = 0](const auto& r) mutable {
          return r.QueryValue("goods_id") == "7" && ++seen == 2;
        });
    ASSERT_EQ(retry != requests.end(), stored) << c.concurrency;
    if (!stored) continue;
    EXPECT_TRUE(std::all_of(retry, requests.end(),
                            [](const auto& r) { return r.open <= 4; }));
  }
}

TEST_F(ConcurrencyTest, ABusyPictureServerIsAskedAgainOnce) {
  shop_.Page(121, Goods(1, 20));
  const std::string picture =
      "http://" + office_.host() + "/data/attachment/images/9b.jpg";
  const struct {
    const char* concurrency;
    size_t requests;
    std::string line;
  } cases[] = {
      {"1", 1, "保存图片失败: HTTP 状态码错误: 503, URL: " + picture},
      {"8", 2,
       "the back office answered 503: at most 4 requests at once from now "
       "on; retrying in 2 s: " +
           picture},
  };
  for (const auto& c : cases) {
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> asked;
    shop_.OnPicture("images/9b.jpg", [&](BackOfficeReply& r) {
      std::lock_guard lock(mu);
      asked.push_back(std::chrono::steady_clock::now());
      if (asked.size() > 1) return;
      r.status = 503;
      r.headers.emplace_back("Retry-After", "2");
    });
    Outcome outcome = Import(c.concurrency);
    ASSERT_EQ(asked.size(), c.requests) << c.concurrency;
    if (asked.size() == 2) {
      // The wait the reply asked for, not the one second of an unreadable
      // one.
      auto waited = asked[1] - asked[0];
      EXPECT_GE(waited, std::chrono::milliseconds(1900));
      EXPECT_LT(waited, std::chrono::seconds(4));
    }
    EXPECT_THAT(outcome.err, Contains(c.line)) << c.concurrency;
    bool saved = c.requests == 2;
    // Three rows a product: the main picture, then it and the second.
    EXPECT_EQ(outcome.images.size(), saved ? 60u : 59u) << c.concurrency;
    EXPECT_EQ(outcome.files.count("images/goods_library/9/9b.jpg"),
              saved ? 1u : 0u)
        << c.concurrency;
  }
}

// The store's lines in `out`, standard output and standard error in one
// file, after the banner: each trace entry as its statement line, each
// logged line without its stamp. The crawl's lines, the request lines, the
// summary and the trace entries' heads are left out.
Rows StoreLines(const std::string& out) {
  static const std::regex kColour("\x1b\\[[0-9;]*m");
  static const std::regex kTraceHead(std::string(test_support::kLogStamp) +
                                     "src/");
  static const std::regex kRequestLine(R"(^\d\d:\d\d:\d\d \| )");
  Rows lines;
  for (std::string line : test_support::RequestLines(out)) {
    line = std::regex_replace(line, kColour, "");
    if (line.ends_with('\r')) line.pop_back();  // a trace entry's opening
    if (line.empty() || std::regex_search(line, kTraceHead) ||
        std::regex_search(line, kRequestLine)) {
      continue;
    }
    line = test_support::LogLines(line).front();
    if (IsCrawlLine(line) || line.starts_with("import: ")) continue;
    lines.push_back(line);
  }
  return lines;
}

// The goods id that a store line names (its lock, its title or a picture
// of Goods()), or nothing.
std::optional<int> GoodsOf(const std::string& line) {
  static const std::regex kGoods(R"(tarvel_(\d+)|/(\d+)[ab]\.jpg|Goods (\d+))");
  std::smatch m;
  if (!std::regex_search(line, m, kGoods)) return std::nullopt;
  for (size_t i = 1; i < m.size(); ++i) {
    if (m[i].matched) return std::stoi(m[i]);
  }
  return std::nullopt;
}

// With standard output and standard error in one file, each product's lines
// (its SQL trace and what its store logs) come together, one product after
// the other in crawl order, and in the order the store made them: a
// picture's failure right after that picture's check, and "商品已存在"
// right after the product's own.
TEST_F(ConcurrencyTest, BothStreamsInOneFileGiveEachProductsLinesTogether) {
  std::vector<ShopGoods> goods = Goods(1, 24);
  shop_.Page(121, goods);
  for (size_t i = 0; i < goods.size(); i += 3) {
    shop_.MissingPicture(goods[i].thumbs[1]);
  }
  for (const char* n : {"1", "8"}) {
    SCOPED_TRACE(n);
    ScratchDb db(db_->server());
    // Every third goods item, beginning with the second, is there already.
    for (size_t i = 1; i < goods.size(); i += 3) {
      db.Exec(
          "INSERT INTO product (name,barcode,category,price,keywords,thumb,"
          "source) VALUES ('" +
          goods[i].title + "','B" + goods[i].id + "','茶',1,'','','tarvel_" +
          goods[i].id + "')");
    }
    const int port = test_support::FreePort();
    test_support::ServiceOptions o = test_support::ShopServiceOptions(
        office_, port, std::string(test_support::kShopCookie), db.name());
    o.env["SHOP_CONCURRENCY"] = n;
    o.stderr_on_stdout = true;
    test_support::Service service(o);
    ASSERT_TRUE(service.WaitUntilServing(port)) << service.Stdout();
    ASSERT_EQ(service.Import(port).body, "24");
    const Rows lines = StoreLines(service.Stdout());

    // Runs of one goods id each, in crawl order; a line that names none
    // belongs to the run it stands in.
    std::vector<std::pair<int, Rows>> runs;
    for (const std::string& line : lines) {
      std::optional<int> id = GoodsOf(line);
      ASSERT_TRUE(id || !runs.empty()) << "before every product: " << line;
      if (id && (runs.empty() || runs.back().first != *id)) {
        runs.push_back({*id, {}});
      }
      runs.back().second.push_back(line);
    }
    std::vector<int> order;
    for (const auto& run : runs) order.push_back(run.first);
    std::vector<int> crawl_order;
    for (const ShopGoods& g : goods) crawl_order.push_back(std::stoi(g.id));
    EXPECT_EQ(order, crawl_order) << "a product's lines apart";

    for (const auto& [id, run] : runs) {
      for (size_t i = 0; i < run.size(); ++i) {
        const std::string& line = run[i];
        const std::string before = i > 0 ? run[i - 1] : "(none)";
        if (line.starts_with("保存图片失败: ")) {
          EXPECT_TRUE(line.ends_with("/" + std::to_string(id) + "b.jpg") &&
                      before.find("`image_url` = ") != std::string::npos &&
                      before.find(std::to_string(id) + "b.jpg'") !=
                          std::string::npos)
              << line << "\n  after: " << before;
          EXPECT_LT(i + 1, run.size()) << line;
        }
        if (line.starts_with("商品已存在: ")) {
          EXPECT_EQ(line, "商品已存在: Goods " + std::to_string(id));
          EXPECT_TRUE(before.find("FROM `product` WHERE") != std::string::npos)
              << line << "\n  after: " << before;
          EXPECT_LT(i + 1, run.size()) << line;
        }
      }
    }
    const auto logged = [&](const char* start) {
      return std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
        return line.starts_with(start);
      });
    };
    EXPECT_EQ(logged("保存图片失败: "), 8);
    EXPECT_EQ(logged("商品已存在: "), 8);
  }
}

}  // namespace
