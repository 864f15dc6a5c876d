#pragma once

#include <string>
#include <string_view>

namespace platform::crawl {

// The proxy that a request to `host` over `scheme` ("http", "https") goes
// through, read from the environment the way libcurl reads it, or "" for
// none: no proxy when no_proxy (else NO_PROXY) names the host; otherwise
// <scheme>_proxy, then <SCHEME>_PROXY (never HTTP_PROXY, which a CGI
// program receives from its client's Proxy header), then all_proxy and
// ALL_PROXY. An empty variable counts as unset. `host` is as in a URL:
// an IPv6 address in brackets.
//
// The transfers of the crawl take this decision themselves, rather than
// leave it to libcurl, so that they know which connections are to a proxy.
std::string ProxyFromEnvironment(std::string_view scheme,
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
