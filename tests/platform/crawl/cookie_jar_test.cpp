/*
 * Checks the cookie jar from the outside: a test stores Set-Cookie texts for one origin and
 * compares the exact Cookie header that an origin gets back, so both the choice of cookies and
 * their order count. Where expiry matters, the time is passed in, so no test has to wait. Asking
 * for a header also marks the cookies it returns as used, so in the eviction tests the order of
 * the Store and CookieHeader calls decides which cookies survive. The date parser has a test of
 * its own, up to the ends of the clock's range.
 */
#include "platform/crawl/cookie_jar.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace platform::crawl {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using Clock = CookieJar::Clock;

// The defaults stand for an https origin at the root path; a case passes false only to ask over
// plain http.
CookieOrigin At(const char* host, const char* path = "/", bool secure = true) {
  return CookieOrigin{.secure = secure, .host = host, .path = path};
}

// Each case: cookies set from an origin, then what another origin gets.
TEST(CookieJar, MatchesByDomainPathAndSecureFlag) {
  // Order matters in the expected text. In "longer path first, then older", y has the path /a/b
  // and leads although z was stored before it, while z and x share the path / and keep their
  // storing order. In "replaced keeps its place", z=9 takes over the slot of z=1 and so still
  // comes before x.
  const struct {
    const char* name;
    std::vector<const char*> set;  // all from https://shop.example.com/a/b
    CookieOrigin to;
    // An empty string means that no cookie at all is sent.
    const char* expected;
  } cases[] = {
      {"host-only", {"a=1"}, At("shop.example.com", "/a/b"), "a=1"},
      {"host-only not to a subdomain",
       {"a=1"},
       At("x.shop.example.com", "/a/b"),
       ""},
      {"domain to subdomain",
       {"a=1; Domain=.example.com; Path=/"},
       At("other.example.com"),
       "a=1"},
      {"domain attribute case",
       {"a=1; domain=EXAMPLE.com"},
       At("example.com", "/a/x"),
       "a=1"},
      // The cookie's path is the origin's directory, "/a", so these ask
      // below it: only the domain rule can refuse them.
      {"foreign domain refused",
       {"a=1; Domain=evil.com"},
       At("evil.com", "/a/b"),
       ""},
      {"sibling domain refused",
       {"a=1; Domain=other.example.com"},
       At("other.example.com", "/a/b"),
       ""},
      {"not to a suffix-only lookalike",
       {"a=1; Domain=example.com"},
       At("badexample.com", "/a/b"),
       ""},
      {"default path is the directory",
       {"a=1"},
       At("shop.example.com", "/a/x"),
       "a=1"},
      {"default path excludes others",
       {"a=1"},
       At("shop.example.com", "/b"),
       ""},
      {"path prefix on a boundary",
       {"a=1; Path=/shop"},
       At("shop.example.com", "/shop/manage"),
       "a=1"},
      {"path prefix not on a boundary",
       {"a=1; Path=/shop"},
       At("shop.example.com", "/shopping"),
       ""},
      {"secure over https",
       {"a=1; Secure"},
       At("shop.example.com", "/a"),
       "a=1"},
      {"secure not over http",
       {"a=1; Secure"},
       At("shop.example.com", "/a", false),
       ""},
      {"longer path first, then older",
       {"z=1; Path=/", "y=2; Path=/a/b", "x=3; Path=/"},
       At("shop.example.com", "/a/b"),
       "y=2; z=1; x=3"},
      {"replaced keeps its place",
       {"z=1; Path=/", "x=3; Path=/", "z=9; Path=/"},
       At("shop.example.com"),
       "z=9; x=3"},
      {"deleted by max-age 0",
       {"a=1; Path=/", "a=; Path=/; Max-Age=0"},
       At("shop.example.com"),
       ""},
      {"deleted by a past date",
       {"a=1; Path=/", "a=1; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
       At("shop.example.com"),
       ""},
      {"max-age wins over expires",
       {"a=1; Path=/; Max-Age=60; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
       At("shop.example.com"),
       "a=1"},
      {"no name refused", {"=1", "novalue"}, At("shop.example.com", "/a"), ""},
      {"values kept as sent",
       {"a=\"q v\" ; Path=/"},
       At("shop.example.com"),
       "a=\"q v\""},
      {"value split at its first =, attributes trimmed",
       {"a=b=c ;  Path = / ;Secure; Max-Age"},
       At("shop.example.com"),
       "a=b=c"},
  };
  for (const auto& c : cases) {
    // A fresh jar per case, since many cases reuse the name "a" and a cookie left over from an
    // earlier one could satisfy or spoil the next.
    CookieJar jar;
    for (const char* header : c.set) {
      // A cookie stored from /a/b without a Path attribute gets the directory /a: "a=1" alone is
      // sent to /a/b and /a/x but not to /b.
      jar.Store(At("shop.example.com", "/a/b"), header);
    }
    EXPECT_EQ(jar.CookieHeader(c.to), c.expected) << c.name;
  }
}

TEST(CookieJar, ExpiresAtItsTime) {
  CookieJar jar;
  Clock::time_point now = Clock::now();
  // One fixed time is used for storing and asking, which makes the limit exact: with Max-Age=10
  // the cookie is still sent at 9 seconds and already gone at 10.
  jar.Store(At("h"), "short=1; Max-Age=10", now);
  jar.Store(At("h"), "dated=1; Expires=Wed, 21 Oct 2099 07:28:00 GMT", now);
  jar.Store(At("h"), "session=1", now);
  // The year 9999 lies beyond what the clock can hold. The date has to be held at the clock's end,
  // because a wrapped value could land in the past and drop the cookie at once.
  jar.Store(At("h"), "never=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT", now);
  EXPECT_EQ(jar.CookieHeader(At("h"), now + seconds(9)),
            "short=1; dated=1; session=1; never=1");
  EXPECT_EQ(jar.CookieHeader(At("h"), now + seconds(10)),
            "dated=1; session=1; never=1");
}

// "c0=1; c1=1; ..." for the names from `first` up to `last`, in order.
std::string Names(int first, int last) {
  std::string header;
  for (int i = first; i <= last; ++i) {
    // Only the first name goes without the separator: Names(1, 3) gives "c1=1; c2=1; c3=1".
    header += (header.empty() ? "c" : "; c") + std::to_string(i) + "=1";
  }
  return header;
}

TEST(CookieJar, KeepsFiftyPerDomainDroppingTheLeastRecentlyUsed) {
  auto name = [](const char* prefix, int i) {
    return prefix + std::to_string(i) + "=1";
  };
  // The oldest set goes first, when none was sent.
  CookieJar jar;
  // c0 to c49 fill the domain's 50 places, so storing c50 pushes out c0 and leaves c1 to c50. All
  // share the path /, so the header lists them in storing order.
  for (int i = 0; i < 50; ++i) jar.Store(At("h"), name("c", i));
  jar.Store(At("h"), "c50=1");
  ASSERT_EQ(jar.size(), 50u);
  EXPECT_EQ(jar.CookieHeader(At("h")), Names(1, 50));

  // A cookie sent is used: the unsent ones go before it.
  CookieJar used;
  // Two halves on separate paths, c0 to c24 under /p and c25 to c49 under /q, let one request use
  // the first half without touching the second.
  for (int i = 0; i < 50; ++i) {
    used.Store(At("h"), name("c", i) + (i < 25 ? "; Path=/p" : "; Path=/q"));
  }
  // This call is more than a check: it makes the older half the more recently used one. Without it
  // the 25 new cookies below would push out c0 to c24 instead.
  EXPECT_EQ(used.CookieHeader(At("h", "/p")), Names(0, 24));
  // Each of the 25 new cookies finds the domain full and displaces one of c25 to c49, so the size
  // stays at 50 and /q ends up with nothing.
  for (int i = 0; i < 25; ++i) used.Store(At("h"), name("n", i) + "; Path=/n");
  EXPECT_EQ(used.size(), 50u);
  EXPECT_EQ(used.CookieHeader(At("h", "/p")), Names(0, 24));
  EXPECT_EQ(used.CookieHeader(At("h", "/q")), "");

  // An expired cookie goes before the least recently used, and another
  // domain has places of its own.
  CookieJar expiring;
  Clock::time_point now = Clock::now();
  // 49 lasting cookies and "short" make 50. Ten seconds on, "short" has expired, so c50 takes its
  // place and c1 survives although it is the least recently used.
  for (int i = 1; i < 50; ++i) expiring.Store(At("h"), name("c", i), now);
  expiring.Store(At("h"), "short=1; Max-Age=5", now);
  expiring.Store(At("other"), "o=1", now);
  expiring.Store(At("h"), "c50=1", now + seconds(10));
  EXPECT_EQ(expiring.CookieHeader(At("h"), now + seconds(10)), Names(1, 50));
  EXPECT_EQ(expiring.CookieHeader(At("other"), now + seconds(10)), "o=1");
}

TEST(CookieJar, KeepsThreeThousandInAllDroppingTheLeastRecentlyUsed) {
  CookieJar jar;
  // The host name comes back as a temporary string, which lives to the end of the full expression.
  // Its c_str() is therefore good for a call nested in the same statement, while the loop below
  // needs the named copy h.
  auto host = [](int d) { return "h" + std::to_string(d) + ".example"; };
  // 61 domains of 50: the first 50 cookies stored go.
  for (int d = 0; d < 61; ++d) {
    const std::string h = host(d);
    for (int i = 0; i < 50; ++i) {
      jar.Store(At(h.c_str()), "c" + std::to_string(i) + "=1");
    }
    // Domain 0 is used after all of domain 1 has been stored, which makes domain 1's cookies the
    // least recently used. The header itself is not needed.
    if (d == 1) jar.CookieHeader(At(host(0).c_str()));  // domain 0 used
  }
  // 60 domains of 50 make 3000, so the 50 cookies of the last domain push out 50 others: those of
  // domain 1, while domains 0 and 2 stay whole.
  EXPECT_EQ(jar.size(), CookieJar::kMaxCookies);
  EXPECT_EQ(jar.CookieHeader(At(host(0).c_str())), Names(0, 49));
  EXPECT_EQ(jar.CookieHeader(At(host(1).c_str())), "");
  EXPECT_EQ(jar.CookieHeader(At(host(2).c_str())), Names(0, 49));
  EXPECT_EQ(jar.CookieHeader(At(host(60).c_str())), Names(0, 49));
}

TEST(CookieJar, IgnoresCookiesOverFourKibibytes) {
  const std::string attributes = "; Path=/; Secure";
  // The 4 bytes of "big=" and the 16 of the attributes leave 4076 for the value, so the whole text
  // is exactly 4096 bytes. The limit covers the attributes too, not just name and value.
  const std::string fits =
      "big=" + std::string(4096 - 4 - attributes.size(), 'v') + attributes;
  ASSERT_EQ(fits.size(), 4096u);
  CookieJar jar;
  jar.Store(At("h"), "big=small");
  jar.Store(At("h"), fits + "x");  // one byte over: ignored, the old stays
  EXPECT_EQ(jar.CookieHeader(At("h")), "big=small");
  // Path=/ equals the default path of the first "big", so this replaces that cookie instead of
  // adding a second one. It is Secure, and At asks over https, so it is sent.
  jar.Store(At("h"), fits);
  EXPECT_EQ(jar.CookieHeader(At("h")), fits.substr(0, fits.find(';')));
}

TEST(ParseCookieDate, ReadsTheCommonFormsAndRejectsNonsense) {
  // Builds the expected time in UTC: timegm, unlike mktime, ignores the local time zone, so the
  // results don't depend on the machine. tm counts years from 1900 and months from 0.
  auto at = [](int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return Clock::from_time_t(timegm(&tm));
  };
  // A two-digit year is accepted (15 is 2015), and so are one-digit time fields, but a date
  // without a time is not. Days are checked against the month and leap year: 29 February exists in
  // 2000 and 2024, not in 2023 or 2100. The year 1601 is the earliest accepted.
  const struct {
    const char* text;
    std::optional<Clock::time_point> expected;
  } cases[] = {
      {"Wed, 21 Oct 2015 07:28:00 GMT", at(2015, 10, 21, 7, 28, 0)},
      {"Wednesday, 21-Oct-15 07:28:00 GMT", at(2015, 10, 21, 7, 28, 0)},
      {"Wed Oct 21 07:28:00 2015", at(2015, 10, 21, 7, 28, 0)},
      {"21 Oct 1999 7:8:9", at(1999, 10, 21, 7, 8, 9)},
      {"29 Feb 2024 00:00:00", at(2024, 2, 29, 0, 0, 0)},
      {"29 Feb 2023 00:00:00", std::nullopt},
      {"29 Feb 2000 00:00:00", at(2000, 2, 29, 0, 0, 0)},
      {"29 Feb 2100 00:00:00", std::nullopt},
      {"31 Apr 2015 00:00:00", std::nullopt},
      {"00 Oct 2015 07:28:00", std::nullopt},
      {"32 Oct 2015 07:28:00", std::nullopt},
      {"21 Oct 2015 24:00:00", std::nullopt},
      {"21 Oct 1600 07:28:00", std::nullopt},
      // Beyond the clock's nanoseconds (1677..2262): its ends, not a wrap.
      {"Fri, 31 Dec 9999 23:59:59 GMT", Clock::time_point::max()},
      {"01 Jan 1601 00:00:00", Clock::time_point::min()},
      {"21 Oct 2015", std::nullopt},
      {"tomorrow", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseCookieDate(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace platform::crawl
