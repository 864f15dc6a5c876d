#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::crawl {

// An IP address and port as a connection uses it; an IPv4 address mapped
// into IPv6 (::ffff:a.b.c.d) is kept as the IPv4 address it stands for.
struct IpEndpoint {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4
  int port = 0;

  // "127.0.0.1", "::1".
  std::string AddressText() const;
};

std::optional<IpEndpoint> EndpointOf(const sockaddr* address);
// `ip` written out ("127.0.0.1", "fe80::1"), and `port`.
std::optional<IpEndpoint> EndpointOf(const char* ip, long port);

enum class AddressKind {
  kPublic,
  // 127.0.0.0/8 and ::1, and the unspecified 0.0.0.0/8 and ::, which
  // reach this host too.
  kLoopback,
  kPrivate,    // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7
  kLinkLocal,  // 169.254.0.0/16, fe80::/10: where cloud metadata lives
};

AddressKind KindOf(const IpEndpoint& endpoint);

// Where a request may connect, checked on the address that each
// connection actually uses, after name resolution and at every redirect
// (through a proxy, on the destination instead: see AddressGuard).
// Link-local addresses are always refused.
struct AddressPolicy {
  // The port this service listens on (0: none): never on an address of
  // this host, so that a request cannot call the service itself.
  int own_port = 0;
  // Whether loopback and private addresses may be reached.
  bool allow_internal = true;
};

// Why `policy` refuses a connection to `endpoint` ("a link-local
// address"), or nothing when it allows it.
std::optional<std::string> RefusalOf(const AddressPolicy& policy,
                                     const IpEndpoint& endpoint);

// Whether `name` (without port) is "localhost" or a name below it
// ("shop.localhost"), in any case, with or without a final dot. Such names
// are loopback by definition (RFC 6761), whatever a resolver, or a proxy's,
// makes of them.
bool IsLocalhostName(std::string_view name);

// The addresses that `name` (a name or an address, without port or
// brackets) resolves to, each with `port`; none when it does not resolve.
// A localhost name stands for the loopback addresses without a lookup.
std::vector<IpEndpoint> Resolve(const std::string& name, int port);

// Whether `host` (a name or an address, optionally with ":port"; an IPv6
// address in brackets) resolves to a loopback or private address, as a
// localhost name does. A name that does not resolve is not.
bool IsInternalHost(std::string_view host);

}  // namespace platform::crawl
