// A back office that misbehaves on purpose, driven through the real
// binary: replies built to inflate or convert past every limit, pictures
// of hundreds of mebibytes, redirects that lead back to the service or
// inside, a redirect that would carry the session in the clear, and
// replies that set cookies without end. Each costs at most the pages it
// spoils; the import goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/host_address.hpp"
#include "support/import_fixture.hpp"
#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::BackOfficeReply;
using test_support::BackOfficeRequest;
using test_support::HttpReply;
using test_support::ShopGoods;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;

// The worker's peak, unbounded past 1 GiB for the first bomb alone.
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed blocks in quarantine (256 MiB) before it
// reuses them.
constexpr long kPeakLimitKib = 512 * 1024;
#else
constexpr long kPeakLimitKib = 64 * 1024;
#endif

// The peak resident set of process `pid` so far, in KiB (VmHWM).
long PeakKib(pid_t pid) {
  const std::string status =
      test_support::ReadFile("/proc/" + std::to_string(pid) + "/status");
  std::smatch m;
  if (!std::regex_search(status, m, std::regex(R"(VmHWM:\s+(\d+))"))) {
    return -1;
  }
  return std::stol(m[1].str());
}

// Goods that the crawl keeps: a title and one (empty) picture entry.
ShopGoods Goods(const std::string& id, const std::string& title) {
  return {.id = id, .title = title, .thumbs = {""}};
}

class HostileCrawlTest : public test_support::ImportFixture {
 protected:
  std::string Import() {
    HttpReply reply = service_->Import(port_);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.body;
  }
  std::string Https(const std::string& target) const {
    return "https://" + office_.host() + target;
  }
  std::string Detail(const std::string& id) const {
    return Https("/shop/manage/goods/edit?goods_id=" + id);
  }
  std::string List(int page) const {
    return Https("/shop/manage/goods/list?status=1&page=" +
                 std::to_string(page) + "&pageSize=20");
  }
  int Fetched(const std::string& target) const {
    int n = 0;
    for (const BackOfficeRequest& r : office_.Requests())
      n += r.target == target;
    return n;
  }
};

// Each case: where a detail redirects to, and the line its refusal gives
// ("": the detail is read there). `line_head` ends before what depends on
// name resolution, `line_tail` is the rest.
struct RedirectCase {
  std::string id;
  std::string location;
  std::string line_head;
  std::string line_tail;
};

TEST_F(HostileCrawlTest, CrawlRedirectsNeverLeadBackToTheServiceOrInside) {
  test_support::ServiceOptions options = Options();
  const std::string own = std::to_string(port_);
  const std::string own_port =
      ": the service's own port on an address of this host, URL: ";
  std::vector<RedirectCase> cases = {
      {"1", "http://127.0.0.1:" + own + "/data",
       "详情页请求失败: refused to connect to 127.0.0.1 port " + own + own_port,
       ""},
      {"2", "http://localhost:" + own + "/data/",
       "详情页请求失败: refused to connect to ", " port " + own + own_port},
      {"3", "http://[::1]:" + own + "/data",
       "详情页请求失败: refused to connect to ::1 port " + own + own_port, ""},
      {"4", "http://169.254.169.254/latest/meta-data/iam/",
       "详情页请求失败: refused to connect to 169.254.169.254 port 80: a "
       "link-local address, URL: ",
       ""},
      // The back office under another name: as far inside as it is.
      {"5", "https://" + office_.other_host() + "/moved/edit?goods_id=5", "",
       ""},
  };
  // The service listens on every address of this host, not only loopback.
  if (std::optional<std::string> address = test_support::NonLoopbackAddress()) {
    cases.push_back({"6", "http://" + *address + ":" + own + "/data",
                     "详情页请求失败: refused to connect to " + *address +
                         " port " + own + own_port,
                     ""});
  }
  std::vector<ShopGoods> goods;
  for (const RedirectCase& c : cases) {
    goods.push_back(Goods(c.id, "Goods " + c.id));
    shop_.OnDetail(c.id, [location = c.location](BackOfficeReply& reply) {
      reply = BackOfficeReply::Redirect(302, location);
    });
  }
  shop_.Page(121, goods);
  office_.Handle("/moved/edit",
                 BackOfficeReply::Json(test_support::DetailJson(goods[4])));
  StartService(options);

  EXPECT_EQ(Import(), "1");
  EXPECT_EQ(db_->Value("SELECT GROUP_CONCAT(name) FROM product"), "Goods 5");
  // One import: nothing reached the service but the test's GET /data.
  EXPECT_EQ(service_->ImportSummaries().size(), 1u) << service_->Stdout();
  std::vector<std::string> requests;
  for (const std::string& line :
       test_support::RequestLines(service_->Stdout())) {
    if (line.find(" | ") != std::string::npos) requests.push_back(line);
  }
  ASSERT_EQ(requests.size(), 1u) << service_->Stdout();
  EXPECT_THAT(requests[0], HasSubstr("| GET     | /data"));
  EXPECT_EQ(Fetched("/shop/manage/goods/list?status=1&page=121&pageSize=20"),
            1);
  const std::vector<std::string> lines =
      test_support::LogLines(service_->Stderr());
  for (const RedirectCase& c : cases) {
    if (c.line_head.empty()) continue;
    if (c.line_tail.empty()) {
      EXPECT_THAT(lines, Contains(c.line_head + Detail(c.id))) << c.id;
    } else {
      EXPECT_THAT(lines, Contains(AllOf(
                             ::testing::StartsWith(c.line_head),
                             ::testing::EndsWith(c.line_tail + Detail(c.id)))))
          << c.id;
    }
  }
}

// The port that .env alone gives is the service's own too: what the crawl
// may reach is decided on the settings as they stand once .env is loaded.
TEST_F(HostileCrawlTest, ThePortThatDotenvGivesIsTheOwnPortToo) {
  test_support::ServiceOptions options = Options();
  const std::string own = std::to_string(port_);
  options.env["PORT"] = std::nullopt;
  options.dotenv = "PORT=" + own + "\n";
  shop_.Page(121, {Goods("1", "Goods 1"), Goods("2", "Goods 2")});
  shop_.OnDetail("1", [own](BackOfficeReply& reply) {
    reply = BackOfficeReply::Redirect(302, "http://127.0.0.1:" + own + "/data");
  });
  service_ = std::make_unique<test_support::Service>(options);
  ASSERT_TRUE(service_->WaitUntilServing(port_)) << service_->Stderr();

  EXPECT_EQ(Import(), "1");
  EXPECT_EQ(service_->ImportSummaries().size(), 1u) << service_->Stdout();
  EXPECT_THAT(
      test_support::LogLines(service_->Stderr()),
      Contains("详情页请求失败: refused to connect to 127.0.0.1 port " + own +
               ": the service's own port on an address of this "
               "host, URL: " +
               Detail("1")));
}

TEST_F(HostileCrawlTest, CharsetBombsAndHugePicturesFailAndMemoryStaysBounded) {
  // 10,000,000 bytes of TSCII 0x82, which converts to 120 MB of UTF-8.
  const std::string bomb(10'000'000, '\x82');
  auto tscii = [&bomb](BackOfficeReply& reply) {
    reply.body = bomb;
    reply.headers = {{"Content-Type", "application/json; charset=TSCII"}};
  };
  // 300 MiB of picture, with its length and without (up to the close).
  constexpr std::uint64_t kHuge = std::uint64_t{300} * 1024 * 1024;
  auto huge = [](bool announced) {
    return [announced](BackOfficeReply& reply) {
      reply.body.clear();
      reply.filler = kHuge;
      reply.close_delimited = !announced;
    };
  };
  shop_
      .Page(121, {Goods("1", "One"),
                  {.id = "2",
                   .title = "Two",
                   .thumb = "ok.jpg",
                   .thumbs = {"announced.jpg", "unannounced.jpg"}}})
      .Page(122, {Goods("3", "Three")})
      .Page(123, {Goods("4", "Four")})
      .OnDetail("1", tscii)
      .OnList(122, tscii)
      .OnPicture("announced.jpg", huge(true))
      .OnPicture("unannounced.jpg", huge(false));
  StartService(Options());
  std::vector<pid_t> workers = service_->ChildPids();
  ASSERT_EQ(workers.size(), 1u);

  EXPECT_EQ(Import(), "2");
  EXPECT_EQ(db_->Value("SELECT GROUP_CONCAT(name ORDER BY name) FROM product"),
            "Four,Two");
  EXPECT_EQ(db_->Value("SELECT COUNT(*) FROM product_image"), "1");
  const std::string converts =
      "详情页请求失败: convert body from TSCII: the body converts past "
      "10485760 bytes, URL: ";
  const std::string too_large =
      "保存图片失败: 复制内容失败: the body is larger than 268435456 bytes, "
      "URL: http://" +
      office_.host() + "/data/attachment/";
  const std::vector<std::string> lines =
      test_support::LogLines(service_->Stderr());
  for (const std::string& line :
       {converts + Detail("1"), converts + List(122),
        too_large + "announced.jpg", too_large + "unannounced.jpg"}) {
    EXPECT_THAT(lines, Contains(line));
  }
  // Neither picture left a file, part file or not.
  namespace fs = std::filesystem;
  for (const auto& entry :
       fs::recursive_directory_iterator(service_->dir().path() / "media")) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(entry.is_directory() || name == "ok.jpg") << entry.path();
  }
  const long peak = PeakKib(workers[0]);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kPeakLimitKib) << "worker peak " << peak << " KiB";
}

TEST_F(HostileCrawlTest, GzipBombsFailTheirPageAndMemoryStaysBounded) {
  // 1 GiB of spaces in about 1 MiB, and nine such members back to back
  // (under the 10 MiB limit as received).
  const std::string bomb = test_support::GzipRepeated(' ', 1024 * 1024 * 1024);
  std::string members;
  for (int i = 0; i < 9; ++i) members += bomb;
  ASSERT_LT(members.size(), 10u * 1024 * 1024);
  auto send = [](const std::string& body) {
    return [&body](BackOfficeReply& reply) {
      reply.body = body;
      reply.headers.emplace_back("Content-Encoding", "gzip");
    };
  };
  shop_.Page(121, {Goods("1", "One")})
      .Page(122, {Goods("2", "Two")})
      .Page(123, {Goods("3", "Three"), Goods("4", "Four")})
      .OnList(121, send(bomb))
      .OnList(122, send(members))
      .OnDetail("3", send(members));
  StartService(Options());
  std::vector<pid_t> workers = service_->ChildPids();
  ASSERT_EQ(workers.size(), 1u);

  EXPECT_EQ(Import(), "1");
  EXPECT_EQ(db_->Value("SELECT GROUP_CONCAT(name) FROM product"), "Four");
  const std::vector<std::string> lines =
      test_support::LogLines(service_->Stderr());
  const std::string failure =
      "详情页请求失败: gunzip: the body inflates past 10485760 bytes, URL: ";
  EXPECT_THAT(lines,
              Contains(failure + Https("/shop/manage/goods/list?status=1&"
                                       "page=121&pageSize=20")));
  EXPECT_THAT(lines,
              Contains(failure + Https("/shop/manage/goods/list?status=1&"
                                       "page=122&pageSize=20")));
  EXPECT_THAT(lines,
              Contains(failure + Https("/shop/manage/goods/edit?goods_id=3")));
  const long peak = PeakKib(workers[0]);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kPeakLimitKib) << "worker peak " << peak << " KiB";
}

TEST_F(HostileCrawlTest, TheSessionCookieNeverGoesOverPlainHttp) {
  // Goods 1's detail sets a Secure cookie and a plain one; goods 2's
  // detail sends the crawl to the same host and port without TLS.
  const ShopGoods two = Goods("2", "Two");
  shop_.Page(121, {Goods("1", "One"), two})
      .OnDetail("1",
                [](BackOfficeReply& reply) {
                  reply.headers.emplace_back("Set-Cookie",
                                             "token=t0k3n; Secure; Path=/");
                  reply.headers.emplace_back("Set-Cookie", "lang=zh; Path=/");
                })
      .OnDetail("2", [this](BackOfficeReply& reply) {
        reply = BackOfficeReply::Redirect(
            302, "http://" + office_.host() + "/plain/edit?goods_id=2");
      });
  office_.Handle("/plain/edit",
                 BackOfficeReply::Json(test_support::DetailJson(two)));
  StartService(Options());
  EXPECT_EQ(Import(), "2");
  EXPECT_EQ(db_->Value("SELECT COUNT(*) FROM product"), "2");

  std::vector<std::string> plain;
  for (const BackOfficeRequest& r : office_.Requests()) {
    if (r.tls || !r.path.starts_with("/plain/")) continue;
    plain.push_back(r.target + " Cookie: " + r.Header("Cookie"));
  }
  EXPECT_EQ(plain,
            std::vector<std::string>{"/plain/edit?goods_id=2 Cookie: lang=zh"});
}

TEST_F(HostileCrawlTest, CookiesSetWithoutEndKeepRequestsSmall) {
  // Every list page and detail sets 200 cookies never seen before; behind
  // the 8 KiB header buffers of nginx, requests that carried them all
  // were refused after the first few.
  std::vector<ShopGoods> goods;
  for (int i = 1; i <= 20; ++i) {
    goods.push_back(Goods(std::to_string(i), "G" + std::to_string(i)));
  }
  shop_.Page(121, goods);
  auto counter = std::make_shared<std::atomic<int>>(0);
  auto flood = [counter](BackOfficeReply& reply) {
    for (int i = 0; i < 200; ++i) {
      reply.headers.emplace_back(
          "Set-Cookie",
          "flood" + std::to_string((*counter)++) + "=abcdefghijklmnop; Path=/");
    }
  };
  for (int page = 121; page <= 187; ++page) shop_.OnList(page, flood);
  for (const ShopGoods& g : goods) shop_.OnDetail(g.id, flood);
  office_.RefuseHeadersOver(8 * 1024);
  StartService(Options());

  EXPECT_EQ(Import(), "20");
  EXPECT_EQ(db_->Value("SELECT COUNT(*) FROM product"), "20");
  for (const BackOfficeRequest& r : office_.Requests()) {
    // The session text always goes first, whole.
    EXPECT_THAT(r.Header("Cookie"),
                ::testing::StartsWith(test_support::kShopCookie))
        << r.target;
  }
}

}  // namespace
