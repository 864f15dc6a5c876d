// Cookie jar: Set-Cookie values and lookups in any order, from a handful of
// related hosts, with the clock moving. Each input line is one step: its
// first byte picks the action and the host, the rest is a Set-Cookie value.
// Properties: the store never holds more than its limits, a lookup sends
// no more than 50 cookies for each domain it reads and none longer than
// 4096 bytes, and a Secure cookie never goes to http.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "platform/crawl/cookie_jar.hpp"

namespace {

using platform::crawl::CookieJar;
using platform::crawl::CookieOrigin;

constexpr std::string_view kHosts[] = {"shop.example.com", "example.com",
                                       "a.shop.example.com", "127.0.0.1",
                                       "other.test"};
constexpr std::string_view kPaths[] = {"/", "/a", "/a/b", "/shop/manage"};

// The host and the parent domains a cookie may name: a.shop.example.com,
// shop.example.com, example.com and com (no public-suffix list).
constexpr size_t kLevels = 4;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  return s;
}

size_t CountCookies(std::string_view header) {
  if (header.empty()) return 0;
  size_t n = 1;
  for (size_t at = header.find("; "); at != std::string_view::npos;
       at = header.find("; ", at + 2)) {
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CookieJar jar;
  auto now = CookieJar::Clock::time_point() + std::chrono::hours(24 * 365 * 50);
  while (!input.empty()) {
    size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view()
                                          : input.substr(end + 1);
    if (line.empty()) continue;
    const auto pick = static_cast<unsigned char>(line.front());
    line.remove_prefix(1);
    CookieOrigin origin{.secure = (pick & 1) != 0,
                        .host = std::string(kHosts[(pick >> 1) % 5]),
                        .path = std::string(kPaths[(pick >> 4) % 4])};
    now += std::chrono::seconds(pick >> 6);
    if ((pick & 0x0e) == 0x0e) {
      // Many cookies at once, as a reply that sets hundreds would.
      for (int i = 0; i < 64; ++i) {
        jar.Store(origin, "n" + std::to_string(i) + std::string(line), now);
      }
    } else if (!line.empty() && line.front() == '?') {
      const std::string header = jar.CookieHeader(origin, now);
      fuzz::Check(CountCookies(header) <= kLevels * CookieJar::kMaxPerDomain,
                  "more cookies sent than the domains may hold");
    } else {
      // Cookies whose names begin with "sec" are all Secure.
      std::string value(line);
      if (Trim(line).starts_with("sec")) value += "; Secure";
      jar.Store(origin, value, now);
    }
    fuzz::Check(jar.size() <= CookieJar::kMaxCookies, "over 3000 cookies");
    CookieOrigin plain = origin;
    plain.secure = false;
    const std::string header = jar.CookieHeader(plain, now);
    std::string_view sent = header;
    while (!sent.empty()) {
      size_t next = sent.find("; ");
      std::string_view cookie = sent.substr(0, next);
      fuzz::Check(!cookie.starts_with("sec"), "a Secure cookie went to http");
      fuzz::Check(cookie.size() <= CookieJar::kMaxCookieBytes,
                  "a cookie longer than 4096 bytes");
      sent = next == std::string_view::npos ? std::string_view()
                                            : sent.substr(next + 2);
    }
  }
  return 0;
}
