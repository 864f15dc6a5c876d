// A back office that misbehaves on purpose, driven through the real
// binary: replies built to inflate past every limit, a redirect that would
// carry the session in the clear, and replies that set cookies without end.
// Each costs at most the pages it spoils; the import goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/import_fixture.hpp"
#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::BackOfficeReply;
using test_support::BackOfficeRequest;
using test_support::HttpReply;
using test_support::ShopGoods;
using ::testing::Contains;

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
};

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
