#include "platform/crawl/cookie_jar.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <vector>

#include "platform/text/text.hpp"

namespace platform::crawl {
namespace {

// Space around a cookie's name, value and attributes.
std::string_view Trim(std::string_view s) { return text::Trim(s, " \t"); }

// Takes the text before the first `delimiter` off the front of `rest`, and
// the delimiter with it; all of `rest` when it holds none. Set-Cookie
// lines come apart at ";" into attributes and at "=" into name and value.
std::string_view TakeUntil(std::string_view& rest, char delimiter) {
  size_t end = rest.find(delimiter);
  std::string_view piece = rest.substr(0, end);
  rest =
      end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return piece;
}

bool IsIpAddress(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;  // IPv6 literal
  return !host.empty() &&
         host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// RFC 6265 5.1.3.
bool DomainMatch(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.' && !IsIpAddress(host);
}

// RFC 6265 5.1.4.
std::string DefaultPath(std::string_view request_path) {
  if (request_path.empty() || request_path.front() != '/') return "/";
  size_t last = request_path.rfind('/');
  if (last == 0) return "/";
  return std::string(request_path.substr(0, last));
}

bool PathMatch(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

// Max-Age (RFC 6265 5.2.2): nothing when the value is to be ignored.
std::optional<CookieJar::Clock::time_point> MaxAgeExpiry(
    std::string_view value, CookieJar::Clock::time_point now) {
  if (value.empty()) return std::nullopt;
  bool negative = value.front() == '-';
  std::string_view digits = negative ? value.substr(1) : value;
  if (digits.empty() ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  if (negative || digits.find_first_not_of('0') == std::string_view::npos) {
    return CookieJar::Clock::time_point::min();
  }
  // Ten years is as good as forever for one crawl, and keeps the sum far
  // from overflowing.
  constexpr long long kLongest = 10LL * 365 * 24 * 3600;
  long long seconds = kLongest;
  if (digits.size() < 10)
    seconds = std::min(std::stoll(std::string(digits)), kLongest);
  return now + std::chrono::seconds(seconds);
}

bool IsDateDelimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) ||
         (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// Reads 1 to `max` digits at the start of `token`, followed by nothing or a
// non-digit; -1 when the token does not start so.
int LeadingNumber(std::string_view token, size_t min, size_t max,
                  size_t* used = nullptr) {
  size_t n = 0;
  while (n < token.size() &&
         std::isdigit(static_cast<unsigned char>(token[n]))) {
    ++n;
  }
  if (n < min || n > max) return -1;
  if (used) *used = n;
  return std::stoi(std::string(token.substr(0, n)));
}

bool ReadTime(std::string_view token, int& h, int& m, int& s) {
  int parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t used = 0;
    parts[i] = LeadingNumber(token, 1, 2, &used);
    if (parts[i] < 0) return false;
    token.remove_prefix(used);
    if (i < 2) {
      if (token.empty() || token.front() != ':') return false;
      token.remove_prefix(1);
    }
  }
  h = parts[0];
  m = parts[1];
  s = parts[2];
  return true;
}

int ReadMonth(std::string_view token) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr",
                                                 "may", "jun", "jul", "aug",
                                                 "sep", "oct", "nov", "dec"};
  if (token.size() < 3) return -1;
  std::string prefix = text::Lower(token.substr(0, 3));
  for (int i = 0; i < 12; ++i) {
    if (prefix == kMonths[i]) return i + 1;
  }
  return -1;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseCookieDate(
    std::string_view text) {
  int hour = -1, minute = -1, second = -1, day = -1, month = -1, year = -1;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() &&
           IsDateDelimiter(static_cast<unsigned char>(text[i])))
      ++i;
    size_t start = i;
    while (i < text.size() &&
           !IsDateDelimiter(static_cast<unsigned char>(text[i])))
      ++i;
    std::string_view token = text.substr(start, i - start);
    if (token.empty()) continue;
    int h, m, s;
    if (hour < 0 && ReadTime(token, h, m, s)) {
      hour = h;
      minute = m;
      second = s;
    } else if (int d; day < 0 && (d = LeadingNumber(token, 1, 2)) >= 0) {
      day = d;
    } else if (int mo; month < 0 && (mo = ReadMonth(token)) > 0) {
      month = mo;
    } else if (int y; year < 0 && (y = LeadingNumber(token, 2, 4)) >= 0) {
      year = y;
    }
  }
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  if (hour < 0 || day < 0 || month < 0 || year < 0) return std::nullopt;
  // ok() also refuses a day past the end of its month (Gregorian leap years).
  const std::chrono::year_month_day date{
      std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
      std::chrono::day(static_cast<unsigned>(day))};
  if (year < 1601 || hour > 23 || minute > 59 || second > 59 || !date.ok()) {
    return std::nullopt;
  }
  // Counted in seconds first: the clock's nanoseconds reach only the years
  // 1677 to 2262, and a shop may well say "31 Dec 9999" for "never". Dates
  // beyond the clock's range are its first or last moment.
  using Clock = std::chrono::system_clock;
  const std::chrono::sys_seconds when =
      std::chrono::sys_days(date) + std::chrono::hours(hour) +
      std::chrono::minutes(minute) + std::chrono::seconds(second);
  const auto latest =
      std::chrono::floor<std::chrono::seconds>(Clock::time_point::max());
  const auto earliest =
      std::chrono::ceil<std::chrono::seconds>(Clock::time_point::min());
  if (when > latest) return Clock::time_point::max();
  if (when < earliest) return Clock::time_point::min();
  return std::chrono::time_point_cast<Clock::duration>(when);
}

void CookieJar::Store(const CookieOrigin& origin, std::string_view set_cookie,
                      Clock::time_point now) {
  if (std::optional<Cookie> cookie = Parse(origin, set_cookie, now)) {
    Keep(std::move(*cookie), now);
  }
}

std::optional<CookieJar::Cookie> CookieJar::Parse(const CookieOrigin& origin,
                                                  std::string_view set_cookie,
                                                  Clock::time_point now) {
  if (set_cookie.size() > kMaxCookieBytes) return std::nullopt;
  std::string_view rest = set_cookie;
  std::string_view pair = TakeUntil(rest, ';');
  if (pair.find('=') == std::string_view::npos) return std::nullopt;
  Cookie cookie;
  cookie.name = Trim(TakeUntil(pair, '='));
  cookie.value = Trim(pair);
  if (cookie.name.empty()) return std::nullopt;

  std::optional<Clock::time_point> max_age, expires;
  std::string domain, path;
  while (!rest.empty()) {
    // An attribute without "=" has an empty value.
    std::string_view attr = TakeUntil(rest, ';');
    std::string_view name = Trim(TakeUntil(attr, '='));
    std::string_view value = Trim(attr);
    if (text::EqualsIgnoringCase(name, "expires")) {
      if (auto when = ParseCookieDate(value)) expires = when;
    } else if (text::EqualsIgnoringCase(name, "max-age")) {
      if (auto when = MaxAgeExpiry(value, now)) max_age = when;
    } else if (text::EqualsIgnoringCase(name, "domain")) {
      if (!value.empty()) {
        if (value.front() == '.') value.remove_prefix(1);
        domain = text::Lower(value);
      }
    } else if (text::EqualsIgnoringCase(name, "path")) {
      path = value;
    } else if (text::EqualsIgnoringCase(name, "secure")) {
      cookie.secure = true;
    }
  }
  cookie.expires = max_age ? max_age : expires;

  if (domain.empty()) {
    cookie.domain = origin.host;
  } else {
    // A server may set a cookie for its own domain or a parent of it, never
    // for a sibling or an unrelated host.
    if (!DomainMatch(origin.host, domain)) return std::nullopt;
    cookie.domain = domain;
    cookie.host_only = false;
  }
  cookie.path =
      path.empty() || path.front() != '/' ? DefaultPath(origin.path) : path;
  return cookie;
}

void CookieJar::Keep(Cookie cookie, Clock::time_point now) {
  cookie.created = next_created_++;
  DomainCookies& same_domain = by_domain_[cookie.domain];
  std::pair<std::string, std::string> key(cookie.path, cookie.name);
  if (auto same = same_domain.find(key); same != same_domain.end()) {
    cookie.created = same->second->created;
    by_use_.erase(same->second);
    same_domain.erase(same);
  }
  // An expiry in the past is how a server deletes a cookie.
  if (cookie.expires && *cookie.expires <= now) {
    if (same_domain.empty()) by_domain_.erase(cookie.domain);
    return;
  }
  if (same_domain.size() >= kMaxPerDomain) EvictFrom(same_domain, now);
  if (by_use_.size() >= kMaxCookies) {
    // The least recently used of all; never the one being stored, whose
    // domain map entry is made below.
    Erase(by_use_.begin());
  }
  cookie.used = next_use_++;
  auto stored = by_use_.insert(by_use_.end(), std::move(cookie));
  // Looked up again: the eviction above may have dropped the domain's map
  // when it took its last cookie.
  by_domain_[stored->domain].emplace(std::move(key), stored);
}

std::string CookieJar::CookieHeader(const CookieOrigin& origin,
                                    Clock::time_point now) {
  std::vector<UseList::iterator> matching, expired;
  // The host itself, then each parent domain: a host-only cookie matches
  // only its own host, a domain cookie also the hosts below it, and an IP
  // address has no parent domains.
  std::string_view domain = origin.host;
  for (;;) {
    auto it = by_domain_.find(std::string(domain));
    if (it != by_domain_.end()) {
      for (const auto& [key, cookie] : it->second) {
        if (cookie->expires && *cookie->expires <= now) {
          expired.push_back(cookie);
          continue;
        }
        if (cookie->host_only && domain != origin.host) continue;
        if (!PathMatch(origin.path, cookie->path)) continue;
        if (cookie->secure && !origin.secure) continue;
        matching.push_back(cookie);
      }
    }
    size_t dot = domain.find('.');
    if (dot == std::string_view::npos || IsIpAddress(origin.host)) break;
    domain.remove_prefix(dot + 1);
  }
  for (UseList::iterator cookie : expired) Erase(cookie);

  std::sort(matching.begin(), matching.end(),
            [](UseList::iterator a, UseList::iterator b) {
              if (a->path.size() != b->path.size())
                return a->path.size() > b->path.size();
              return a->created < b->created;
            });
  std::string header;
  for (UseList::iterator c : matching) {
    if (!header.empty()) header += "; ";
    header += c->name;
    header += '=';
    header += c->value;
    Touch(c);
  }
  return header;
}

void CookieJar::Touch(UseList::iterator cookie) {
  cookie->used = next_use_++;
  by_use_.splice(by_use_.end(), by_use_, cookie);
}

void CookieJar::Erase(UseList::iterator cookie) {
  auto domain = by_domain_.find(cookie->domain);
  domain->second.erase({cookie->path, cookie->name});
  if (domain->second.empty()) by_domain_.erase(domain);
  by_use_.erase(cookie);
}

void CookieJar::EvictFrom(DomainCookies& domain, Clock::time_point now) {
  UseList::iterator victim = domain.begin()->second;
  for (const auto& [key, cookie] : domain) {
    if (cookie->expires && *cookie->expires <= now) {
      victim = cookie;
      break;
    }
    if (cookie->used < victim->used) victim = cookie;
  }
  Erase(victim);
}

}  // namespace platform::crawl
