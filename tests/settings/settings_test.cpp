#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>

namespace settings {
namespace {

using Environment = std::map<std::string, std::string>;
using platform::crawl::EndpointOf;
using platform::crawl::RefusalOf;

// The settings that `env` gives, its variables alone set.
std::pair<Settings, platform::Error> ReadFrom(const Environment& env) {
  return Read([&env](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
}

// Why the policy refuses 127.0.0.1 at `port`, "" when it allows it.
std::string LoopbackRefusal(const platform::crawl::AddressPolicy& policy,
                            int port) {
  return RefusalOf(policy, *EndpointOf("127.0.0.1", port)).value_or("");
}

// The service listens on PORT, 3000 when it is unset or empty, and that
// port on this host is never where a request to the back office goes.
TEST(Settings, ThePortIsTheServicesOwnForTheAddressPolicy) {
  const std::string own = "the service's own port on an address of this host";
  const struct {
    const char* name;
    std::optional<std::string> port;
    std::string listen;  // "": the start-up refuses it
    int own_port;
  } cases[] = {
      {"unset", std::nullopt, "3000", 3000},
      {"empty", "", "3000", 3000},
      {"set", "8080", "8080", 8080},
      // Listened on as written, so the banner shows it so.
      {"leading zeros", "08080", "08080", 8080},
      {"the highest", "65535", "65535", 65535},
      {"zero", "0", "", 0},
      {"too high", "65536", "", 0},
      {"signed", "+80", "", 0},
      {"not a number", "http", "", 0},
      {"trailing text", "80x", "", 0},
      {"blank around it", " 80", "", 0},
  };
  for (const auto& c : cases) {
    Environment env = {{"SHOP_HOST", "127.0.0.1:9"}};
    if (c.port) env["PORT"] = *c.port;
    auto [s, err] = ReadFrom(env);
    if (c.listen.empty()) {
      EXPECT_EQ(err.ToString(),
                "PORT \"" + *c.port +
                    "\" is not a port number: give a whole number from 1 to "
                    "65535")
          << c.name;
      continue;
    }
    ASSERT_FALSE(err) << c.name << ": " << err.ToString();
    EXPECT_EQ(s.port, c.listen) << c.name;
    EXPECT_EQ(s.back_office.own_port, c.own_port) << c.name;
    // The back office is on loopback: any other port there may be reached.
    const platform::crawl::AddressPolicy policy =
        AddressPolicyOf(s.back_office);
    EXPECT_EQ(LoopbackRefusal(policy, c.own_port), own) << c.name;
    EXPECT_EQ(LoopbackRefusal(policy, c.own_port == 3000 ? 3001 : 3000), "")
        << c.name;
  }
  // A back office outside keeps requests outside.
  auto [outside, err] = ReadFrom({{"SHOP_HOST", "203.0.113.7:443"}});
  ASSERT_FALSE(err) << err.ToString();
  EXPECT_FALSE(AddressPolicyOf(outside.back_office).allow_internal);
}

// What the start-up refuses, in the order it looks, each with its line;
// and what it takes.
TEST(Settings, RefusesAMissingHostAndARequestCountOutOfRangeWithTheirLines) {
  const std::string no_host =
      "SHOP_HOST is not set: give the shop back office's host (host or "
      "host:port) in the environment or in .env";
  auto not_a_count = [](const std::string& text) {
    return "SHOP_CONCURRENCY \"" + text +
           "\" is not a request count: give a whole number from 1 to 64";
  };
  const struct {
    Environment env;
    std::string error;  // "": read, with `concurrency`
    int concurrency = 0;
  } cases[] = {
      {{}, no_host},
      {{{"SHOP_HOST", ""}}, no_host},
      // SHOP_HOST is looked at first, PORT last.
      {{{"SHOP_CONCURRENCY", "0"}, {"PORT", "0"}}, no_host},
      {{{"SHOP_HOST", "h"}, {"SHOP_CONCURRENCY", "0"}, {"PORT", "0"}},
       not_a_count("0")},
      {{{"SHOP_HOST", "h"}, {"SHOP_CONCURRENCY", "65"}}, not_a_count("65")},
      {{{"SHOP_HOST", "h"}, {"SHOP_CONCURRENCY", "-3"}}, not_a_count("-3")},
      {{{"SHOP_HOST", "h"}, {"SHOP_CONCURRENCY", "8x"}}, not_a_count("8x")},
      {{{"SHOP_HOST", "h"}, {"SHOP_CONCURRENCY", " 8"}}, not_a_count(" 8")},
      {{{"SHOP_HOST", "h"}}, "", 1},
      {{{"SHOP_HOST", "h"}, {"SHOP_CONCURRENCY", ""}}, "", 1},
      {{{"SHOP_HOST", "h"}, {"SHOP_CONCURRENCY", "64"}}, "", 64},
  };
  for (const auto& c : cases) {
    auto [s, err] = ReadFrom(c.env);
    const std::string where =
        c.env.contains("SHOP_CONCURRENCY") ? c.env.at("SHOP_CONCURRENCY") : "-";
    EXPECT_EQ(err ? err.ToString() : "", c.error) << where;
    if (!err) {
      EXPECT_EQ(s.concurrency, c.concurrency) << where;
    }
  }
}

// Read once from the variables as libcurl would read them, the proxies
// then decide each request's way.
TEST(Settings, TakesTheProxyVariablesAsLibcurlDoes) {
  const struct {
    const char* name;
    Environment env;
    const char* proxy_http;   // for http://shop.example
    const char* proxy_https;  // for https://shop.example
  } cases[] = {
      {"none", {}, "", ""},
      {"per scheme",
       {{"http_proxy", "p1:3128"}, {"https_proxy", "p2:3128"}},
       "p1:3128",
       "p2:3128"},
      // A CGI program gets its client's Proxy header as HTTP_PROXY.
      {"upper case, but never HTTP_PROXY",
       {{"HTTP_PROXY", "p1:3128"}, {"HTTPS_PROXY", "p2:3128"}},
       "",
       "p2:3128"},
      {"lower case first",
       {{"https_proxy", "low:1"}, {"HTTPS_PROXY", "up:1"}},
       "",
       "low:1"},
      {"all_proxy for the rest",
       {{"https_proxy", "p2:3128"}, {"all_proxy", "all:1"}},
       "all:1",
       "p2:3128"},
      {"ALL_PROXY", {{"ALL_PROXY", "all:1"}}, "all:1", "all:1"},
      {"empty counts as unset",
       {{"https_proxy", ""}, {"all_proxy", "all:1"}},
       "all:1",
       "all:1"},
      {"no_proxy exempts the host",
       {{"all_proxy", "all:1"}, {"no_proxy", "example"}},
       "",
       ""},
      {"NO_PROXY when no_proxy is unset or empty",
       {{"all_proxy", "all:1"}, {"no_proxy", ""}, {"NO_PROXY", "*"}},
       "",
       ""},
      {"no_proxy for other hosts",
       {{"all_proxy", "all:1"}, {"no_proxy", "other.example"}},
       "all:1",
       "all:1"},
  };
  for (const auto& c : cases) {
    Environment env = c.env;
    env["SHOP_HOST"] = "shop.example";
    auto [s, err] = ReadFrom(env);
    ASSERT_FALSE(err) << c.name << ": " << err.ToString();
    const platform::crawl::Proxies& proxies = s.back_office.proxies;
    EXPECT_EQ(ProxyFor(proxies, "http", "shop.example"), c.proxy_http)
        << c.name;
    EXPECT_EQ(ProxyFor(proxies, "https", "shop.example"), c.proxy_https)
        << c.name;
  }
}

// Every request to the back office goes as the settings say, the crawl's
// and the pictures' alike: the CA, the address policy and the proxies.
TEST(Settings, TheCrawlClientsAndThePictureDownloadsGoAsTheSettingsSay) {
  auto [s, err] = ReadFrom({{"SHOP_HOST", "127.0.0.1:9"},
                            {"PORT", "8080"},
                            {"SHOP_CA_FILE", "/etc/shop-ca.pem"},
                            {"http_proxy", "p1:3128"},
                            {"HTTPS_PROXY", "p2:3128"},
                            {"ALL_PROXY", "all:1"},
                            {"NO_PROXY", "10.0.0.0/8"}});
  ASSERT_FALSE(err) << err.ToString();
  const platform::crawl::ClientOptions crawl =
      CrawlClientOptions(s.back_office);
  const platform::crawl::DownloadOptions pictures =
      PictureDownloadOptions(s.back_office);
  for (const auto& [ca_file, policy, proxies] :
       {std::tie(crawl.ca_file, crawl.addresses, crawl.proxies),
        std::tie(pictures.ca_file, pictures.addresses, pictures.proxies)}) {
    EXPECT_EQ(ca_file, "/etc/shop-ca.pem");
    EXPECT_EQ(policy.own_port, 8080);
    EXPECT_TRUE(policy.allow_internal);
    EXPECT_EQ(proxies, (platform::crawl::Proxies{.http = "p1:3128",
                                                 .https = "p2:3128",
                                                 .all = "all:1",
                                                 .no_proxy = "10.0.0.0/8"}));
  }
}

}  // namespace
}  // namespace settings
