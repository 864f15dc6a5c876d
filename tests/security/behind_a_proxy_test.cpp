// The service as an operator behind a company proxy runs it, through the
// real binary: http_proxy and https_proxy name a proxy on loopback, and
// SHOP_HOST a name that only the proxy resolves. The crawl and the
// pictures go through the proxy; what a reply leads to is checked on the
// destination, which the proxy would otherwise reach for anyone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/import_fixture.hpp"
#include "support/log_lines.hpp"
#include "support/proxy.hpp"

namespace {

using test_support::BackOfficeReply;
using test_support::ShopGoods;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class BehindAProxyTest : public test_support::ImportFixture {
 protected:
  // Options for a service whose back office only the proxy reaches, by
  // kProxiedName, and whose requests all go through the proxy.
  test_support::ServiceOptions ProxiedOptions() {
    test_support::ServiceOptions options = Options();
    options.env["SHOP_HOST"] = ShopHost();
    options.env["http_proxy"] = proxy_.url();
    options.env["https_proxy"] = proxy_.url();
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      options.env[name] = std::nullopt;
    }
    return options;
  }
  std::string ShopHost() const {
    return std::string(test_support::kProxiedName) + ":" +
           std::to_string(office_.port());
  }

  // Resolves localhost names as loopback, as many proxies do.
  test_support::TestProxy proxy_{std::map<std::string, std::string>{
      {test_support::kProxiedName, "127.0.0.1"},
      {"localhost", "127.0.0.1"},
      {"*.localhost", "127.0.0.1"}}};
};

// Each case: goods whose detail (or picture) redirects to `location`, and
// the line its refusal gives ("": followed). `line_head` ends before what
// depends on name resolution, `line_tail` is the rest.
struct ProxyCase {
  std::string id;
  bool picture;  // the goods' picture redirects, not its detail
  std::string location;
  std::string line_head;
  std::string line_tail;
};

TEST_F(BehindAProxyTest,
       TheCrawlAndPicturesGoThroughItAndDestinationsAreChecked) {
  test_support::ServiceOptions options = ProxiedOptions();
  const std::string own = std::to_string(port_);
  const std::string office = std::to_string(office_.port());
  const std::string shop_host = ShopHost();
  // Private networks go direct, and are checked on their connections.
  options.env["no_proxy"] = "10.0.0.0/8";
  const std::string detail = "https://" + shop_host + "/shop/manage/goods/edit";
  const std::string refused = "详情页请求失败: refused to connect to ";
  const std::string outside =
      "a loopback address, while SHOP_HOST is not on a loopback or private "
      "address, URL: ";
  const std::string own_port =
      " through the proxy: the service's own port on an address of this "
      "host, URL: ";
  const std::vector<ProxyCase> cases = {
      {"1", false, "", "", ""},
      {"2", false, "https://" + shop_host + "/moved/edit?goods_id=2", "", ""},
      {"3", false, "http://127.0.0.1:" + own + "/data",
       refused + "127.0.0.1 port " + own + own_port, ""},
      {"4", false, "http://localhost:" + own + "/data", refused + "localhost (",
       ") port " + own + own_port},
      {"5", false, "http://169.254.169.254/latest/meta-data/",
       refused +
           "169.254.169.254 port 80 through the proxy: a link-local address, "
           "URL: ",
       ""},
      {"6", false, "https://127.0.0.1:" + office + "/moved/edit?goods_id=6",
       refused + "127.0.0.1 port " + office + " through the proxy: " + outside,
       ""},
      {"7", false, "http://10.1.2.3/x",
       refused +
           "10.1.2.3 port 80: a private address, while SHOP_HOST is not on a "
           "loopback or private address, URL: ",
       ""},
      {"8", true, "http://127.0.0.1:" + office + "/data/attachment/1.jpg",
       "保存图片失败: HTTP 请求失败: refused to connect to 127.0.0.1 port " +
           office + " through the proxy: " + outside,
       ""},
  };
  std::vector<ShopGoods> goods;
  for (const ProxyCase& c : cases) {
    goods.push_back(
        {.id = c.id, .title = "Goods " + c.id, .thumbs = {c.id + ".jpg"}});
    if (c.location.empty()) continue;
    auto redirect = [location = c.location](BackOfficeReply& reply) {
      reply = BackOfficeReply::Redirect(302, location);
    };
    if (c.picture) {
      shop_.OnPicture(c.id + ".jpg", redirect);
    } else {
      shop_.OnDetail(c.id, redirect);
    }
  }
  shop_.Page(121, goods);
  office_.Handle("/moved/edit",
                 BackOfficeReply::Json(test_support::DetailJson(goods[1])));
  StartService(options);

  test_support::HttpReply reply = service_->Import(port_);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "3");
  EXPECT_EQ(db_->Value("SELECT GROUP_CONCAT(name ORDER BY name) FROM product"),
            "Goods 1,Goods 2,Goods 8");
  EXPECT_EQ(db_->Value("SELECT COUNT(*) FROM product_image"), "2");
  const std::filesystem::path media =
      service_->dir().path() / "media/images/goods_library";
  for (const char* id : {"1", "2"}) {
    const std::string product = db_->Value(
        std::string("SELECT id FROM product WHERE name = 'Goods ") + id + "'");
    EXPECT_TRUE(
        std::filesystem::exists(media / product / (std::string(id) + ".jpg")))
        << id;
  }

  const std::vector<std::string> lines =
      test_support::LogLines(service_->Stderr());
  for (const ProxyCase& c : cases) {
    if (c.line_head.empty()) continue;
    const std::string url =
        c.picture ? "http://" + shop_host + "/data/attachment/" + c.id + ".jpg"
                  : detail + "?goods_id=" + c.id;
    if (c.line_tail.empty()) {
      EXPECT_THAT(lines, Contains(c.line_head + url)) << c.id;
    } else {
      EXPECT_THAT(lines, Contains(AllOf(StartsWith(c.line_head),
                                        EndsWith(c.line_tail + url))))
          << c.id;
    }
  }
  // Everything the proxy was asked for went to the back office by its name:
  // the interface through tunnels, the pictures in absolute form.
  int tunnels = 0;
  int forwarded = 0;
  for (const std::string& r : proxy_.Requests()) {
    if (r == "CONNECT " + shop_host) {
      ++tunnels;
    } else if (r.starts_with("GET http://" + shop_host + "/data/attachment/")) {
      ++forwarded;
    } else {
      ADD_FAILURE() << "the proxy was asked for " << r;
    }
  }
  EXPECT_GE(tunnels, 1);
  EXPECT_EQ(forwarded, 3);  // 1.jpg, 2.jpg and 8.jpg before its redirect
}

// Details and pictures that redirect to localhost names on the service's
// own port, names that no resolver here knows but the proxy takes to
// loopback: each is refused by name before anything goes to the proxy, the
// service never sees them, and the goods after them go in.
TEST_F(BehindAProxyTest, LocalhostNamesAreRefusedByName) {
  test_support::ServiceOptions options = ProxiedOptions();
  const std::string own = std::to_string(port_);
  const std::vector<std::string> names = {"probe.localhost", "LOCALHOST.",
                                          "a.b.localhost.", "Shop.LocalHost"};
  std::vector<ShopGoods> goods;
  std::vector<std::string> expected;  // the refusal lines
  auto refusal = [&own](const std::string& name) {
    return "refused to connect to " + name + " (127.0.0.1) port " + own +
           " through the proxy: the service's own port on an address of "
           "this host, URL: ";
  };
  auto redirect = [&own](const std::string& name, const std::string& probe) {
    return [location = "http://" + name + ":" + own + "/probe-" +
                       probe](BackOfficeReply& reply) {
      reply = BackOfficeReply::Redirect(302, location);
    };
  };
  const std::string detail =
      "https://" + ShopHost() + "/shop/manage/goods/edit?goods_id=";
  const std::string picture = "http://" + ShopHost() + "/data/attachment/";
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string id = std::to_string(i + 1);
    const std::string picture_id = std::to_string(i + 11);
    goods.push_back({.id = id, .title = "Goods " + id, .thumbs = {"x.jpg"}});
    shop_.OnDetail(id, redirect(names[i], "detail-" + id));
    expected.push_back("详情页请求失败: " + refusal(names[i]) + detail + id);
    // Goods whose one picture redirects: stored without it.
    goods.push_back({.id = picture_id,
                     .title = "Goods " + picture_id,
                     .thumbs = {picture_id + ".jpg"}});
    shop_.OnPicture(picture_id + ".jpg",
                    redirect(names[i], "picture-" + picture_id));
    expected.push_back("保存图片失败: HTTP 请求失败: " + refusal(names[i]) +
                       picture + picture_id + ".jpg");
  }
  goods.push_back({.id = "99", .title = "Goods 99", .thumbs = {"99.jpg"}});
  shop_.Page(121, goods);
  StartService(options);

  test_support::HttpReply reply = service_->Import(port_);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "5");
  EXPECT_EQ(db_->Value("SELECT GROUP_CONCAT(name ORDER BY id) FROM product"),
            "Goods 11,Goods 12,Goods 13,Goods 14,Goods 99");
  EXPECT_EQ(db_->Value("SELECT COUNT(*) FROM product_image"), "1");
  const std::string stored =
      db_->Value("SELECT id FROM product WHERE name = 'Goods 99'");
  EXPECT_TRUE(std::filesystem::exists(service_->dir().path() /
                                      "media/images/goods_library" / stored /
                                      "99.jpg"));

  const std::vector<std::string> lines =
      test_support::LogLines(service_->Stderr());
  for (const std::string& line : expected) {
    EXPECT_THAT(lines, Contains(line));
  }
  // Nothing reached the service but the test's GET /data, and the proxy
  // was never asked for a localhost name.
  const std::vector<std::string> requests =
      test_support::RequestLines(service_->Stdout());
  EXPECT_THAT(requests, Not(Contains(HasSubstr("/probe-"))))
      << service_->Stdout();
  EXPECT_EQ(service_->ImportSummaries().size(), 1u);
  for (std::string r : proxy_.Requests()) {
    for (char& c : r) c = static_cast<char>(std::tolower(c));
    EXPECT_THAT(r, Not(HasSubstr("localhost"))) << r;
  }
}

// The line that follows the import's summary on standard output `out`,
// "" when none does.
std::string LineAfterSummary(const std::string& out) {
  const std::vector<std::string> lines = test_support::SplitLines(out);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].starts_with("import: ") &&
        lines[i].find(" details crawled, ") != std::string::npos) {
      return lines[i + 1];
    }
  }
  return "";
}

// A proxy that refuses every tunnel to the back office leaves nothing to
// import, as a shop without goods does: the reply and the summary are the
// same, and the line after the summary tells the two apart.
TEST_F(BehindAProxyTest, ARefusingProxyIsToldApartFromAShopWithoutGoods) {
  const std::string summary =
      "import: 0 details crawled, 0 products stored, 0 already stored, 0 "
      "failed, 0 pictures saved, 0 pictures failed, in *";
  StartService(Options());
  test_support::HttpReply reply = service_->Import(port_);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "0");
  EXPECT_THAT(service_->ImportSummaries(), ::testing::ElementsAre(summary));
  EXPECT_THAT(service_->Stdout(),
              ::testing::Not(::testing::HasSubstr("could not be read")));

  shop_.Page(121, {{.id = "1", .title = "Goods 1", .thumbs = {"1.jpg"}}});
  office_.ClearRecord();
  proxy_.RefuseTunnels(403);
  test_support::ServiceOptions options = Options();
  options.env["https_proxy"] = proxy_.url();
  for (const char* name : {"http_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                           "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    options.env[name] = std::nullopt;
  }
  StartService(options);
  reply = service_->Import(port_);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "0");
  EXPECT_THAT(service_->ImportSummaries(), ::testing::ElementsAre(summary));
  EXPECT_EQ(LineAfterSummary(service_->Stdout()),
            "import: 67 of 67 list pages and 0 details could not be read");
  EXPECT_EQ(office_.Requests().size(), 0u);
}

}  // namespace
