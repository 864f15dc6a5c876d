#pragma once

#include <string>
#include <string_view>

namespace platform::crawl {

// The proxies that requests take, as the proxy variables name them: ""
// where none is named. The service reads the variables once, at start-up;
// libcurl is never left to read them itself.
struct Proxies {
  std::string http = {};   // for http addresses
  std::string https = {};  // for https addresses
  std::string all = {};    // for either, where that scheme's own is ""
  // The hosts reached directly, a no_proxy list (NoProxyMatches).
  std::string no_proxy = {};

  bool operator==(const Proxies&) const = default;
};

// The proxy that a request to `host` over `scheme` ("http", "https", in
// any case) goes through, or "" for none: none when `proxies.no_proxy`
// names the host; otherwise the scheme's own proxy, else `proxies.all`.
// `host` is as in a URL: an IPv6 address in brackets.
//
// The transfers of the crawl take this decision themselves, rather than
// leave it to libcurl, so that they know which connections are to a proxy.
std::string ProxyFor(const Proxies& proxies, std::string_view scheme,
                     std::string_view host);

// Whether the no_proxy list `list` exempts `host` from the proxy: "*"
// alone exempts every host; otherwise the list holds names and addresses
// separated by commas (blanks around them allowed). A name matches itself
// and the names below it ("example.com" and ".example.com" both match
// "www.example.com", not "myexample.com"), without regard to case or a
// trailing dot; an address matches itself, or every address of a network
// written "10.0.0.0/8" or "fd00::/8".
bool NoProxyMatches(std::string_view host, std::string_view list);

}  // namespace platform::crawl
