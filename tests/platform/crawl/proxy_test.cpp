#include "platform/crawl/proxy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process_state.hpp"

namespace platform::crawl {
namespace {

TEST(NoProxyMatches, NamesMatchTheirDomainsAddressesTheirNetworks) {
  const struct {
    const char* host;
    const char* list;
    bool match;
  } cases[] = {
      {"shop.example", "shop.example", true},
      {"SHOP.example.", "shop.EXAMPLE", true},
      {"img.shop.example", "shop.example", true},
      {"img.shop.example", ".shop.example", true},
      {"myshop.example", "shop.example", false},
      {"shop.example", "img.shop.example", false},
      {"shop.example", "a.test, shop.example", true},
      {"shop.example", "a.test,,shop.example", true},
      {"anything", "*", true},
      {"anything", "*,a.test", false},
      {"anything", "", false},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.4", false},
      {"10.1.2.3", "10.0.0.0/33", false},
      {"[fd00::5]", "fd00::/8", true},
      {"[fe80::1]", "fd00::/8", false},
      {"[::1]", "::1", true},
      // An address is matched as an address, a name as a name.
      {"127.0.0.1", "localhost", false},
      {"localhost", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.host, c.list), c.match)
        << c.host << " in \"" << c.list << "\"";
  }
}

TEST(ProxyFromEnvironment, ReadsTheVariablesAsLibcurlDoes) {
  using Env = std::map<std::string, std::string>;
  const char* const kNames[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                "no_proxy",    "NO_PROXY"};
  const struct {
    const char* name;
    Env env;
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
    std::vector<std::unique_ptr<test_support::ScopedEnv>> env;
    for (const char* name : kNames) {
      auto it = c.env.find(name);
      env.push_back(std::make_unique<test_support::ScopedEnv>(
          name, it == c.env.end() ? std::nullopt
                                  : std::optional<std::string>(it->second)));
    }
    EXPECT_EQ(ProxyFromEnvironment("http", "shop.example"), c.proxy_http)
        << c.name;
    EXPECT_EQ(ProxyFromEnvironment("HTTPS", "shop.example"), c.proxy_https)
        << c.name;
  }
}

}  // namespace
}  // namespace platform::crawl
