#include "colly_service/tarvel_colly_service.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/backoffice.hpp"
#include "support/log_lines.hpp"
#include "support/shop.hpp"
#include "support/temp_dir.hpp"

namespace colly_service {
namespace {

using test_support::BackOffice;
using test_support::BackOfficeReply;
using test_support::ReplyHook;
using test_support::Shop;
using test_support::ShopGoods;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Lines = std::vector<std::string>;

constexpr char kCookie[] =
    "PHPSESSID=abcdefghijklmnopqrstuvwxyz; shopId=355; warehose_id=0; "
    "storeId=; is_expired=1";

// Standard output and standard error, redirected into files while it lives.
class Console {
 public:
  Console()
      : out_(Redirect(STDOUT_FILENO, "out")),
        err_(Redirect(STDERR_FILENO, "err")) {}
  ~Console() { Restore(); }

  // Stops capturing; stdout's lines, and stderr's lines without the
  // logger's date and time (a line without them stays whole, to fail).
  void Restore() {
    // -1 marks the streams as given back, so `Out`, `Err` and the destructor can each call this;
    // only the first call acts.
    if (out_ < 0) return;
    // Text still buffered must go to the file before the descriptor changes, or it would show up
    // on the real console and be absent from the result.
    std::fflush(stdout);
    ::dup2(out_, STDOUT_FILENO);
    ::dup2(err_, STDERR_FILENO);
    ::close(out_);
    ::close(err_);
    out_ = err_ = -1;
  }
  Lines Out() {
    Restore();
    return test_support::SplitLines(
        test_support::ReadFile(dir_.path() / "out"));
  }
  Lines Err() {
    Restore();
    return test_support::LogLines(test_support::ReadFile(dir_.path() / "err"));
  }

 private:
  // Flushing first keeps earlier output out of the file. The returned copy of the old descriptor
  // is the way back to it; `Restore` closes it.
  int Redirect(int fd, const char* name) {
    std::fflush(nullptr);
    int saved = ::dup(fd);
    int file = ::open((dir_.path() / name).c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(file, fd);
    ::close(file);
    return saved;
  }

  // Must stay before the descriptors: members are built in order of declaration, and `Redirect`
  // needs the directory for its files.
  test_support::TempDir dir_;
  int out_;
  int err_;
};

// Goods item `id` titled `title`, with the picture a valid detail needs.
ShopGoods Goods(const std::string& id, const std::string& title) {
  return {.id = id,
          .title = title,
          .thumb = "images/a.jpg",
          .thumbs = {"images/a.jpg"}};
}

// A hook that sends `reply` in place of the shop's own.
ReplyHook Answer(BackOfficeReply reply) {
  // The lambda holds its own copy, as the hook runs after this call's argument is gone.
  return [reply](BackOfficeReply& r) { r = reply; };
}

std::vector<std::string> Names(const std::vector<beans::ProductBean>& beans) {
  std::vector<std::string> names;
  for (const auto& bean : beans) names.push_back(bean.Name);
  return names;
}

class CrawlTest : public ::testing::Test {
 protected:
  std::string ListUrl(int page) const {
    return "https://" + office_.host() +
           "/shop/manage/goods/list?status=1&page=" + std::to_string(page) +
           "&pageSize=20";
  }
  std::string DetailUrl(const std::string& encoded_id) const {
    return "https://" + office_.host() +
           "/shop/manage/goods/edit?goods_id=" + encoded_id;
  }
  // The crawl one request at a time, its lines printed as it goes: the
  // valid details, pages in ascending order.
  std::vector<beans::ProductBean> Crawl(int first, int last) const {
    return Crawl(service_, first, last);
  }
  static std::vector<beans::ProductBean> Crawl(
      const TarvelCollyService& service, int first, int last) {
    platform::crawl::Politeness one_at_a_time(1);
    CrawlSettings settings;
    settings.politeness = &one_at_a_time;
    std::vector<beans::ProductBean> products;
    // What could not be read has said so in its lines.
    (void)service.StartCrawlProduct(
        kCookie, first, last, settings, [&products](CrawlStep step) {
          step.lines.WriteOut();
          if (step.detail) {
            products.push_back(std::move(*step.detail));
          }
          return true;
        });
    return products;
  }

  BackOffice office_;
  Shop shop_{office_};
  TarvelCollyService service_{office_.Settings()};
};

TEST_F(CrawlTest, CrawlsPagesInOrderOverOneConnectionPerClient) {
  std::vector<std::string> expected;
  for (int page = 121; page <= 123; ++page) {
    std::vector<ShopGoods> goods;
    for (int i = 0; i < 20; ++i) {
      const std::string id = std::to_string(page * 100 + i);
      goods.push_back(Goods(id, "Goods " + id));
      expected.push_back("Goods " + id);
    }
    shop_.Page(page, goods);
  }
  shop_.OnList(121, [](BackOfficeReply& r) {
    r.headers.emplace_back("Set-Cookie", "seen=1; Path=/");
    r.gzip = true;
  });

  Console console;
  std::vector<beans::ProductBean> products = Crawl(121, 123);
  console.Restore();

  EXPECT_EQ(Names(products), expected);
  auto requests = office_.Requests();
  ASSERT_EQ(requests.size(), 63u);
  int list_connection = requests[0].connection;
  int detail_connection = requests[1].connection;
  EXPECT_NE(list_connection, detail_connection);
  for (const auto& r : requests) {
    bool list = r.path == "/shop/manage/goods/list";
    EXPECT_EQ(r.connection, list ? list_connection : detail_connection)
        << r.target;
  }
  EXPECT_EQ(office_.Connections(), 2);

  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", office_.host()},
      {"User-Agent",
       "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 "
       "(KHTML, like Gecko) Chrome/137.0.0.0 Safari/537.36"},
      {"Content-Type", "application/json; charset=UTF-8"},
      {"Accept", "application/json, text/plain, */*"},
      {"Accept-Encoding", "gzip, deflate, br"},
      {"Accept-Language", "zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7"},
      {"Referer", "https://" + office_.host() + "/shop/manage/goods/list"},
      {"X-Requested-With", "XMLHttpRequest"},
      {"Cookie", kCookie}};
  EXPECT_EQ(requests[0].headers, headers);
  EXPECT_EQ(requests[1].headers, headers);  // the detail client's own store
  auto second_page = headers;
  second_page.back().second = std::string(kCookie) + "; seen=1";
  EXPECT_EQ(requests[21].headers, second_page);
  EXPECT_EQ(requests[21].QueryValue("page"), "122");
}

TEST_F(CrawlTest, PrintsProgressAndReportsEveryFailureOnce) {
  // Page 2 lists nothing and page 3 fails. Goods 11 comes up three times,
  // 12 is one of the shop's test goods, 13 has lost its detail, and the
  // detail of "" reports an error.
  shop_
      .Page(1, {Goods("11", "Goods [11]"), Goods("12", "测试商品"),
                Goods("11", "Goods [11]"), Goods("13", "Goods [13]")})
      .Page(4, {Goods("11", "Goods [11]"), Goods(" 11", "Goods [ 11]"),
                Goods("", "Goods []")})
      .OnList(3, Answer(BackOfficeReply::Json("oops", 500)))
      .OnDetail("13", Answer(BackOfficeReply::Json("{}", 404)))
      .OnDetail("", Answer(BackOfficeReply::Json(R"({"error":1})")));

  Console console;
  std::vector<beans::ProductBean> products = Crawl(1, 4);
  Lines out = console.Out();
  Lines err = console.Err();

  EXPECT_THAT(Names(products),
              ElementsAre("Goods [11]", "Goods [11]", "Goods [ 11]"));
  EXPECT_THAT(
      out, ElementsAre(
               "Initializing StartCrawlProduct...", "列表地址： " + ListUrl(1),
               "StartCrawlDetail...", "详情地址： " + DetailUrl("11"),
               "详情地址： " + DetailUrl("12"), "解析商品信息失败: 无效数据",
               "详情地址： " + DetailUrl("13"), "列表地址： " + ListUrl(2),
               "列表地址： " + ListUrl(3), "列表地址： " + ListUrl(4),
               "StartCrawlDetail...", "详情地址： " + DetailUrl("11"),
               "详情地址： " + DetailUrl("+11"), "详情地址： " + DetailUrl(""),
               "解析商品信息失败: error 字段不为 0"));
  EXPECT_THAT(
      err,
      ElementsAre("详情页请求失败: Not Found, URL: " + DetailUrl("13"),
                  "解析商品ID失败: 无数据",
                  "详情页请求失败: Internal Server Error, URL: " + ListUrl(3)));
  // The session never reaches the console.
  for (const auto& line : out)
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("abcdefghij")));
  for (const auto& line : err)
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("abcdefghij")));
}

// A reply in a character set that has no converter cannot be read as text.
void InAnUnknownCharset(BackOfficeReply& reply) {
  reply.headers = {{"Content-Type", "application/json; charset=x-unheard-of"}};
}

// What a crawl could not read is counted: requests that failed and replies
// that are not the shop's or cannot be read as text, but not a page without
// goods or a detail that was read and is not valid.
TEST_F(CrawlTest, CountsThePagesAndDetailsItCouldNotRead) {
  shop_
      .Page(1, {Goods("11", "Goods 11"), Goods("12", "测试商品"),
                Goods("13", "Goods 13"), Goods("14", "Goods 14"),
                Goods("15", "Goods 15"), Goods("16", "Goods 16")})
      .Page(6, {Goods("61", "Goods 61")})
      .OnDetail("13", Answer(BackOfficeReply::Json("{}", 404)))
      .OnDetail("14", Answer(BackOfficeReply::Json("<html>")))
      .OnDetail("15", Answer(BackOfficeReply::Json(R"({"error":1})")))
      .OnDetail("16", InAnUnknownCharset)
      .OnList(3, Answer(BackOfficeReply::Json("oops", 500)))
      .OnList(4, Answer(BackOfficeReply::Json("<html>")))
      .OnList(5, Answer(BackOfficeReply::Json(R"({"error":1})")))
      .OnList(6, InAnUnknownCharset);
  // Page 2 lists nothing: it was read.
  platform::crawl::Politeness one_at_a_time(1);
  CrawlSettings settings;
  settings.politeness = &one_at_a_time;
  std::vector<std::string> details;
  Console console;
  const CrawlTally tally = service_.StartCrawlProduct(
      kCookie, 1, 6, settings, [&details](CrawlStep step) {
        if (step.detail) details.push_back(step.detail->Name);
        return true;
      });
  console.Restore();

  EXPECT_THAT(details, ElementsAre("Goods 11"));
  EXPECT_EQ(tally.pages, 6);
  EXPECT_EQ(tally.pages_unread, 4);
  EXPECT_EQ(tally.details_unread, 4);
}

TEST_F(CrawlTest, CrawlsOnlyAcceptedRanges) {
  // Every list page is a 404.
  office_.Handle("/shop/manage/goods/list", BackOfficeReply::Json("{}", 404));
  const struct {
    int first, last;
    std::vector<int> pages;
  } cases[] = {{1, 1, {1}}, {187, 187, {187}}, {187, 190, {187, 188, 189, 190}},
               {0, 5, {}},  {188, 190, {}},    {5, 4, {}},
               {-3, 2, {}}};
  for (const auto& c : cases) {
    office_.ClearRecord();
    Console console;
    std::vector<beans::ProductBean> products = Crawl(c.first, c.last);
    Lines out = console.Out();
    Lines err = console.Err();
    std::vector<int> pages;
    for (const auto& r : office_.Requests()) {
      pages.push_back(std::stoi(r.QueryValue("page").value_or("0")));
    }
    EXPECT_EQ(pages, c.pages) << c.first << ".." << c.last;
    EXPECT_THAT(products, IsEmpty());
    EXPECT_EQ(out.size(), 1 + c.pages.size()) << c.first << ".." << c.last;
    EXPECT_EQ(out.at(0), "Initializing StartCrawlProduct...");
    EXPECT_EQ(err.size(), c.pages.size());
  }
}

// A list page and a detail that answer "busy" once are asked again, and
// each reads on the console and counts as its second try alone.
TEST_F(CrawlTest, ABusyReplyIsAskedAgainAndTheSecondTryStandsForBoth) {
  auto busy_once = [](std::shared_ptr<int> asked) {
    return [asked](BackOfficeReply& r) {
      if (++*asked > 1) return;
      r = BackOfficeReply::Json("slow down", 503);
      r.headers.emplace_back("Retry-After", "0");
    };
  };
  auto list_asked = std::make_shared<int>(0);
  auto detail_asked = std::make_shared<int>(0);
  shop_.Page(1, {Goods("11", "Goods 11"), Goods("12", "Goods 12")})
      .OnList(1, busy_once(list_asked))
      .OnDetail("12", busy_once(detail_asked));
  platform::crawl::Politeness two_at_a_time(2);
  CrawlSettings settings;
  settings.lanes = 2;
  settings.politeness = &two_at_a_time;
  std::vector<std::string> details;
  Console console;
  const CrawlTally tally = service_.StartCrawlProduct(
      kCookie, 1, 1, settings, [&details](CrawlStep step) {
        step.lines.WriteOut();
        if (step.detail) details.push_back(step.detail->Name);
        return true;
      });
  Lines out = console.Out();
  Lines err = console.Err();

  EXPECT_EQ(*list_asked, 2);
  EXPECT_EQ(*detail_asked, 2);
  EXPECT_THAT(details, ElementsAre("Goods 11", "Goods 12"));
  EXPECT_EQ(tally.pages_unread, 0);
  EXPECT_EQ(tally.details_unread, 0);
  EXPECT_THAT(out,
              ElementsAre("Initializing StartCrawlProduct...",
                          "列表地址： " + ListUrl(1), "StartCrawlDetail...",
                          "详情地址： " + DetailUrl("11"),
                          "详情地址： " + DetailUrl("12")));
  // Asked again, as the back office said, with a lane fewer from then on.
  const std::string backed_off =
      "the back office answered 503: at most 1 requests at once from now on; "
      "retrying in 0 s: ";
  EXPECT_THAT(
      err, ElementsAre(backed_off + ListUrl(1), backed_off + DetailUrl("12")));
}

// Each detail crawl on one lane prints its own visits once and gets its own
// details, though the lane's client and its hooks serve every page.
TEST_F(CrawlTest, DetailCrawlsOnOneLaneKeepToThemselves) {
  // The details are crawled directly: the list page is never asked for.
  shop_.Page(
      1, {Goods("1", "Goods 1"), Goods("2", "Goods 2"), Goods("3", "Goods 3")});
  platform::crawl::Politeness one_at_a_time(1);
  std::vector<std::unique_ptr<platform::crawl::Client>> clients;
  clients.push_back(service_.initCollyCollector(kCookie));
  DetailLanes lanes(std::move(clients), one_at_a_time);
  // The steps' lines written out, and their details.
  auto details = [](std::vector<CrawlStep> steps) {
    std::vector<beans::ProductBean> found;
    for (CrawlStep& step : steps) {
      step.lines.WriteOut();
      if (step.detail) found.push_back(*step.detail);
    }
    return found;
  };

  Console console;
  auto first = details(service_.StartCrawlDetail(lanes, {{"1"}, {"2"}, {"1"}}));
  auto second = details(service_.StartCrawlDetail(lanes, {{"3"}}));
  auto none = details(service_.StartCrawlDetail(lanes, {}));
  Lines out = console.Out();

  EXPECT_THAT(Names(first), ElementsAre("Goods 1", "Goods 2"));
  EXPECT_THAT(Names(second), ElementsAre("Goods 3"));
  EXPECT_THAT(none, IsEmpty());
  EXPECT_THAT(out,
              ElementsAre("StartCrawlDetail...", "详情地址： " + DetailUrl("1"),
                          "详情地址： " + DetailUrl("2"), "StartCrawlDetail...",
                          "详情地址： " + DetailUrl("3"), "StartCrawlDetail...",
                          "没有商品ID"));
  EXPECT_EQ(office_.Requests().size(), 3u);
}

TEST_F(CrawlTest, AnUnreachableBackOfficeGivesAnEmptyList) {
  settings::BackOffice unreachable = office_.Settings();
  unreachable.host = "127.0.0.1:1";
  Console console;
  auto products = Crawl(TarvelCollyService(unreachable), 121, 122);
  Lines err = console.Err();
  EXPECT_THAT(products, IsEmpty());
  ASSERT_EQ(err.size(), 2u);
  EXPECT_THAT(err[0], ::testing::StartsWith("详情页请求失败: "));
  EXPECT_THAT(err[1], ::testing::EndsWith(
                          ", URL: https://127.0.0.1:1/shop/manage/goods/"
                          "list?status=1&page=122&pageSize=20"));
}

}  // namespace
}  // namespace colly_service
