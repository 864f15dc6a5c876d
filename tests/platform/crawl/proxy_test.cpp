/*
 * Checks how the proxy for a request is chosen from its scheme and host. NoProxyMatches decides
 * whether a host is on the exemption list, and ProxyFor gives the proxy to use, or an empty string
 * for a direct connection. Both are tested with plain tables of cases and need no server.
 */
#include "platform/crawl/proxy.hpp"

#include <gtest/gtest.h>

namespace platform::crawl {
namespace {

// A name matches whole labels from the right, whatever its case: "myshop.example" ends in
// "shop.example", but not after a dot. The star counts only as the entire list, and a prefix too
// long for the address, such as /33, matches nothing.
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
      // The bit right after the prefix plays no part.
      {"10.128.0.1", "10.0.0.0/8", true},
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

TEST(ProxyFor, TakesTheSchemesOwnThenAllUnlessTheHostIsExempted) {
  // Fields not named stay empty. With only https and all set, http falls back to "all:1" while
  // https keeps "p2:3128".
  const struct {
    const char* name;
    Proxies proxies;
    const char* proxy_http;   // for http://shop.example
    const char* proxy_https;  // for https://shop.example
  } cases[] = {
      {"none", {}, "", ""},
      {"per scheme",
       {.http = "p1:3128", .https = "p2:3128"},
       "p1:3128",
       "p2:3128"},
      {"all for the rest",
       {.https = "p2:3128", .all = "all:1"},
       "all:1",
       "p2:3128"},
      {"exempted", {.all = "all:1", .no_proxy = "example"}, "", ""},
      {"others exempted",
       {.all = "all:1", .no_proxy = "other.example"},
       "all:1",
       "all:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyFor(c.proxies, "http", "shop.example"), c.proxy_http)
        << c.name;
    // The scheme is given in upper case here to show that its case does not matter.
    EXPECT_EQ(ProxyFor(c.proxies, "HTTPS", "shop.example"), c.proxy_https)
        << c.name;
  }
}

}  // namespace
}  // namespace platform::crawl
