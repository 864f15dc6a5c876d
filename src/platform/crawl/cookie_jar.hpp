#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::crawl {

// Where a request goes, as far as cookies care: RFC 6265 matches on the
// host name (never the port), the path and whether the channel is secure.
struct CookieOrigin {
  bool secure = false;  // https
  std::string host;     // lower case, without port
  std::string path;     // the URL's path, "/" at least
};

// One client's cookie store, by the storage and retrieval rules of RFC 6265
// (section 5): host-only and domain cookies, default paths, Expires and
// Max-Age, the Secure flag. No public-suffix list: the store serves one
// crawl of one known back office, not arbitrary sites.
//
// Not thread-safe: owned by one crawl client.
class CookieJar {
 public:
  using Clock = std::chrono::system_clock;

  // Stores the cookie of one Set-Cookie header value received from `origin`.
  // A value that does not make a cookie is ignored, as the RFC requires.
  void Store(const CookieOrigin& origin, std::string_view set_cookie,
             Clock::time_point now = Clock::now());

  // The cookies to send to `origin`, "a=1; b=2", longer paths first and
  // then older cookies first; "" when none match.
  std::string CookieHeader(const CookieOrigin& origin,
                           Clock::time_point now = Clock::now());

 private:
  struct Cookie {
    std::string name;
    std::string value;
    std::string domain;
    std::string path;
    std::optional<Clock::time_point> expires;  // none: a session cookie
    bool host_only = true;
    bool secure = false;
    std::uint64_t created = 0;  // order of creation, for retrieval order
  };

  std::vector<Cookie> cookies_;
  std::uint64_t next_created_ = 0;
};

// The RFC 6265 cookie-date reading (section 5.1.1): nothing when the text
// is no valid date.
std::optional<std::chrono::system_clock::time_point> ParseCookieDate(
    std::string_view text);

}  // namespace platform::crawl
