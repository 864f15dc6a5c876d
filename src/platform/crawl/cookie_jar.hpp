#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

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
// The store is bounded as RFC 6265 section 6.1 asks of clients and as
// browsers do, so that a server setting cookies without end can neither
// grow memory nor make every later request too large to be taken: past a
// limit the least recently used cookie (set or sent) goes, expired ones
// first within a domain. Cookies are filed by domain, so a lookup reads
// only the domains of the request's host and their cookies.
//
// Not thread-safe: owned by one crawl client.
class CookieJar {
 public:
  using Clock = std::chrono::system_clock;

  // A Set-Cookie value longer than this (name, value and attributes) is
  // ignored.
  static constexpr std::size_t kMaxCookieBytes = 4096;
  static constexpr std::size_t kMaxPerDomain = 50;
  static constexpr std::size_t kMaxCookies = 3000;

  // Stores the cookie of one Set-Cookie header value received from `origin`.
  // A value that does not make a cookie is ignored, as the RFC requires.
  void Store(const CookieOrigin& origin, std::string_view set_cookie,
             Clock::time_point now = Clock::now());

  // The cookies to send to `origin`, "a=1; b=2", longer paths first and
  // then older cookies first; "" when none match.
  std::string CookieHeader(const CookieOrigin& origin,
                           Clock::time_point now = Clock::now());

  // The cookies held, expired ones not yet dropped included.
  std::size_t size() const { return by_use_.size(); }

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
    std::uint64_t used = 0;     // order of last use, for eviction
  };
  // Least recently used first.
  using UseList = std::list<Cookie>;
  // One domain's cookies by path and name, which with the domain make a
  // cookie's identity.
  using DomainCookies =
      std::map<std::pair<std::string, std::string>, UseList::iterator>;

  // The cookie that one Set-Cookie value received from `origin` makes;
  // nothing when it makes none, or one that `origin` may not set.
  static std::optional<Cookie> Parse(const CookieOrigin& origin,
                                     std::string_view set_cookie,
                                     Clock::time_point now);
  // Stores `cookie` in place of the one of the same identity, dropping
  // others as the limits say; one that has expired only deletes that one.
  void Keep(Cookie cookie, Clock::time_point now);
  // Marks the cookie as just used.
  void Touch(UseList::iterator cookie);
  void Erase(UseList::iterator cookie);
  // Drops one cookie of `domain`, an expired one if there is one, else the
  // least recently used.
  void EvictFrom(DomainCookies& domain, Clock::time_point now);

  UseList by_use_;
  std::unordered_map<std::string, DomainCookies> by_domain_;
  std::uint64_t next_created_ = 0;
  std::uint64_t next_use_ = 0;
};

// One cookie store for several clients that crawl side by side, so that a
// cookie set on one connection goes with the later requests on all of
// them, as it would if one client sent them all. The limits are
// CookieJar's.
//
// Thread-safe: every call under mu_.
class SharedCookieJar {
 public:
  void Store(const CookieOrigin& origin, std::string_view set_cookie,
             CookieJar::Clock::time_point now = CookieJar::Clock::now()) {
    std::lock_guard lock(mu_);
    jar_.Store(origin, set_cookie, now);
  }

  std::string CookieHeader(
      const CookieOrigin& origin,
      CookieJar::Clock::time_point now = CookieJar::Clock::now()) {
    std::lock_guard lock(mu_);
    return jar_.CookieHeader(origin, now);
  }

 private:
  std::mutex mu_;
  CookieJar jar_;
};

// The RFC 6265 cookie-date reading (section 5.1.1): nothing when the text
// is no valid date.
std::optional<std::chrono::system_clock::time_point> ParseCookieDate(
    std::string_view text);

}  // namespace platform::crawl
