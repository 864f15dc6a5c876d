/*
 * Turns socket addresses, written-out addresses and host names into one endpoint form, sorts each
 * endpoint into an address kind and decides whether a policy lets a request connect to it. Both
 * EndpointOf overloads go through FromV4 and FromV6, so a mapped IPv4 address is already plain
 * IPv4 when KindOf looks at its bytes. RefusalOf judges one endpoint; Resolve may give several for
 * a name, and IsInternalHost joins that lookup to KindOf. No result is kept here between calls.
 */
#include "platform/crawl/address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/text/text.hpp"

namespace platform::crawl {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0,    0,
                                                        0, 0, 0, 0, 0xff, 0xff};

IpEndpoint FromV4(const in_addr& address, int port) {
  IpEndpoint endpoint;
  std::memcpy(endpoint.bytes.data(), &address, 4);
  endpoint.port = port;
  return endpoint;
}

IpEndpoint FromV6(const in6_addr& address, int port) {
  IpEndpoint endpoint;
  std::memcpy(endpoint.bytes.data(), &address, 16);
  endpoint.port = port;
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(),
                 endpoint.bytes.begin())) {
    std::copy(endpoint.bytes.begin() + 12, endpoint.bytes.end(),
              endpoint.bytes.begin());
    // Bytes 4 to 15 still hold the 0xff pair and the original copy of the address; cleared, the
    // endpoint equals the one FromV4 builds.
    std::fill(endpoint.bytes.begin() + 4, endpoint.bytes.end(), 0);
    return endpoint;
  }
  endpoint.v6 = true;
  return endpoint;
}

// The port is left out, because an interface's address says nothing about the port listened on.
bool SameAddress(const IpEndpoint& a, const IpEndpoint& b) {
  return a.v6 == b.v6 && a.bytes == b.bytes;
}

// An address of one of this host's interfaces: the service listens on
// every one of them.
bool IsAddressOfThisHost(const IpEndpoint& endpoint) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list,
                                                           &::freeifaddrs);
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface may have no address, and the list also carries families that EndpointOf turns
    // into nothing.
    if (i->ifa_addr == nullptr) continue;
    std::optional<IpEndpoint> own = EndpointOf(i->ifa_addr);
    if (own && SameAddress(*own, endpoint)) return true;
  }
  return false;
}

// "host", "host:port", "[v6]:port" -> the host alone.
std::string HostPart(std::string_view host) {
  if (host.starts_with('[')) {
    size_t end = host.find(']');
    // For "[::1]:8080" the bracket is found at 4, so three characters from index 1 give "::1".
    // Without a closing bracket the rest of the text is taken.
    return std::string(host.substr(
        1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  // Several colons without brackets: an IPv6 address without a port.
  if (std::count(host.begin(), host.end(), ':') > 1) return std::string(host);
  return std::string(host.substr(0, host.find(':')));
}

}  // namespace

std::string IpEndpoint::AddressText() const {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
  return text;
}

std::optional<IpEndpoint> EndpointOf(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return FromV4(in->sin_addr, ntohs(in->sin_port));
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    return FromV6(in6->sin6_addr, ntohs(in6->sin6_port));
  }
  return std::nullopt;
}

std::optional<IpEndpoint> EndpointOf(const char* ip, long port) {
  in_addr v4;
  // inet_pton takes only written-out addresses and looks nothing up, so a host name gives nothing.
  if (::inet_pton(AF_INET, ip, &v4) == 1) {
    return FromV4(v4, static_cast<int>(port));
  }
  in6_addr v6;
  if (::inet_pton(AF_INET6, ip, &v6) == 1) {
    return FromV6(v6, static_cast<int>(port));
  }
  return std::nullopt;
}

AddressKind KindOf(const IpEndpoint& e) {
  const auto& b = e.bytes;
  if (!e.v6) {
    if (b[0] == 127 || b[0] == 0) return AddressKind::kLoopback;
    if (b[0] == 169 && b[1] == 254) return AddressKind::kLinkLocal;
    // The mask keeps the upper four bits: 172.20 gives 16 and matches, 172.32 gives 32 and does
    // not.
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
        (b[0] == 192 && b[1] == 168)) {
      return AddressKind::kPrivate;
    }
    return AddressKind::kPublic;
  }
  const bool leading_zeros = std::all_of(b.begin(), b.begin() + 15,
                                         [](std::uint8_t x) { return x == 0; });
  if (leading_zeros && (b[15] == 1 || b[15] == 0)) {
    return AddressKind::kLoopback;  // ::1 and ::
  }
  // The top ten bits decide: fe80 to febf match, while fec0 gives 0xc0 and does not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressKind::kLinkLocal;
  if ((b[0] & 0xfe) == 0xfc) return AddressKind::kPrivate;
  return AddressKind::kPublic;
}

std::optional<std::string> RefusalOf(const AddressPolicy& policy,
                                     const IpEndpoint& endpoint) {
  const AddressKind kind = KindOf(endpoint);
  if (kind == AddressKind::kLinkLocal) return "a link-local address";
  // Tested before allow_internal, so it holds even where internal addresses are allowed. The
  // interfaces are listed only when the port matches and the address is not loopback.
  if (policy.own_port != 0 && endpoint.port == policy.own_port &&
      (kind == AddressKind::kLoopback || IsAddressOfThisHost(endpoint))) {
    return "the service's own port on an address of this host";
  }
  // The service's one setting that allows them is SHOP_HOST: the message
  // names it so that the operator knows what to look at.
  if (!policy.allow_internal && kind == AddressKind::kLoopback) {
    return "a loopback address, while SHOP_HOST is not on a loopback or "
           "private address";
  }
  if (!policy.allow_internal && kind == AddressKind::kPrivate) {
    return "a private address, while SHOP_HOST is not on a loopback or "
           "private address";
  }
  return std::nullopt;
}

bool IsLocalhostName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  constexpr std::string_view kLocalhost = "localhost";
  if (name.size() < kLocalhost.size()) return false;
  const std::string_view last = name.substr(name.size() - kLocalhost.size());
  if (!text::EqualsIgnoringCase(last, kLocalhost)) return false;
  // The character before the suffix must be a dot: "shop.localhost" has one at index 4, while
  // "mylocalhost" has 'y' there and fails.
  return name.size() == kLocalhost.size() ||
         name[name.size() - kLocalhost.size() - 1] == '.';
}

std::vector<IpEndpoint> Resolve(const std::string& name, int port) {
  std::vector<IpEndpoint> endpoints;
  if (name.empty()) return endpoints;
  if (IsLocalhostName(name)) {
    for (const char* loopback : {"127.0.0.1", "::1"}) {
      endpoints.push_back(*EndpointOf(loopback, port));
    }
    return endpoints;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With one socket type set, getaddrinfo does not repeat each address for every type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) {
    return endpoints;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found,
                                                             &::freeaddrinfo);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    std::optional<IpEndpoint> endpoint = EndpointOf(a->ai_addr);
    if (!endpoint) continue;
    // No service was passed to getaddrinfo, so the port in its result is not the wanted one.
    endpoint->port = port;
    endpoints.push_back(*endpoint);
  }
  return endpoints;
}

bool IsInternalHost(std::string_view host) {
  // KindOf ignores the port, so 0 will do. One loopback or private address among several is
  // enough.
  for (const IpEndpoint& endpoint : Resolve(HostPart(host), 0)) {
    AddressKind kind = KindOf(endpoint);
    if (kind == AddressKind::kLoopback || kind == AddressKind::kPrivate) {
      return true;
    }
  }
  return false;
}

}  // namespace platform::crawl
