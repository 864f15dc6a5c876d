/*
 * Decides which proxy, if any, a request goes through. ProxyFor first asks NoProxyMatches whether
 * the host is exempt, and only then picks a proxy by scheme. NoProxyMatches walks the list entry
 * by entry and stops at the first match, comparing bits when the host is a literal address and
 * name endings otherwise. Nothing is kept between calls.
 */
#include "platform/crawl/proxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "platform/text/text.hpp"

namespace platform::crawl {
namespace {

// An address written out, as the bytes of its family.
struct Literal {
  bool v6 = false;
  // In network order; an IPv4 address fills the first four and leaves the rest zero.
  std::array<std::uint8_t, 16> bytes{};
};

std::optional<Literal> LiteralOf(std::string_view text) {
  const std::string copy(text);
  Literal literal;
  if (::inet_pton(AF_INET, copy.c_str(), literal.bytes.data()) == 1) {
    return literal;
  }
  literal.v6 = true;
  if (::inet_pton(AF_INET6, copy.c_str(), literal.bytes.data()) == 1) {
    return literal;
  }
  return std::nullopt;
}

// Whether `address` lies in the network `pattern` ("10.0.0.0/8"; without
// a prefix length, the one address).
bool InNetwork(const Literal& address, std::string_view pattern) {
  const size_t slash = pattern.find('/');
  std::optional<Literal> network = LiteralOf(pattern.substr(0, slash));
  // Families never match each other, and a pattern that is a name ends here too.
  if (!network || network->v6 != address.v6) return false;
  const int width = address.v6 ? 128 : 32;
  int bits = width;
  if (slash != std::string_view::npos) {
    std::string_view digits = pattern.substr(slash + 1);
    auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (ec != std::errc() || end != digits.data() + digits.size() || bits < 0 ||
        bits > width) {
      return false;
    }
  }
  for (int i = 0; i < bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((address.bytes[i / 8] & mask) != (network->bytes[i / 8] & mask)) {
      return false;
    }
  }
  return true;
}

bool NameMatches(std::string_view name, std::string_view pattern) {
  if (pattern.ends_with('.')) pattern.remove_suffix(1);
  if (pattern.starts_with('.')) pattern.remove_prefix(1);
  if (pattern.empty() || pattern.size() > name.size()) return false;
  const std::string tail =
      text::Lower(name.substr(name.size() - pattern.size()));
  if (tail != text::Lower(pattern)) return false;
  return pattern.size() == name.size() ||
         name[name.size() - pattern.size() - 1] == '.';
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool NoProxyMatches(std::string_view host, std::string_view list) {
  if (host.empty() || list.empty()) return false;
  // Only as the whole list; within a longer one "*" is compared like any other entry.
  if (list == "*") return true;
  if (host.starts_with('[')) {
    size_t end = host.find(']');
    if (end == std::string_view::npos) return false;
    host = host.substr(1, end - 1);
  }
  std::optional<Literal> address = LiteralOf(host);
  // NameMatches strips the pattern's trailing dot as well, so either side may carry one.
  if (!address && host.ends_with('.')) host.remove_suffix(1);
  size_t at = 0;
  while (at < list.size()) {
    while (at < list.size() && IsBlank(list[at])) ++at;
    size_t end = at;
    while (end < list.size() && !IsBlank(list[end]) && list[end] != ',') ++end;
    std::string_view pattern = list.substr(at, end - at);
    if (!pattern.empty()) {
      bool match =
          address ? InNetwork(*address, pattern) : NameMatches(host, pattern);
      if (match) return true;
    }
    at = end;
    while (at < list.size() && (IsBlank(list[at]) || list[at] == ',')) ++at;
  }
  return false;
}

std::string ProxyFor(const Proxies& proxies, std::string_view scheme,
                     std::string_view host) {
  if (NoProxyMatches(host, proxies.no_proxy)) return "";
  const std::string lower = text::Lower(scheme);
  const std::string& own = lower == "http"    ? proxies.http
                           : lower == "https" ? proxies.https
                                              : proxies.all;
  return own.empty() ? proxies.all : own;
}

}  // namespace platform::crawl
