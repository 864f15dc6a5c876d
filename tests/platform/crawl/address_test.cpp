/*
 * Checks how crawl addresses are sorted and which of them are refused, with tables of literal
 * cases run through each function. An IP text and port become an endpoint, the endpoint gets a
 * kind, and a policy turns endpoint and port into a refusal text or none. The last two tests start
 * from host names instead, and tie them back to the same kinds. The cases hold IP literals,
 * localhost names and an empty host, so none depends on an outside name being resolvable.
 */
#include "platform/crawl/address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform::crawl {
namespace {

// A bad literal fails the test but does not end it: the default endpoint stands in, so an empty
// optional is not dereferenced. ASSERT_TRUE would not compile here, as the function returns a
// value.
IpEndpoint At(const char* ip, int port = 80) {
  std::optional<IpEndpoint> endpoint = EndpointOf(ip, port);
  EXPECT_TRUE(endpoint) << ip;
  return endpoint.value_or(IpEndpoint{});
}

TEST(AddressKind, SortsTheRangesThatReachInside) {
  const struct {
    const char* ip;
    AddressKind kind;
  } cases[] = {
      {"127.0.0.1", AddressKind::kLoopback},
      {"127.255.1.2", AddressKind::kLoopback},
      {"0.0.0.0", AddressKind::kLoopback},
      {"::1", AddressKind::kLoopback},
      {"::", AddressKind::kLoopback},
      {"::ffff:127.0.0.1", AddressKind::kLoopback},
      {"10.1.2.3", AddressKind::kPrivate},
      {"172.16.0.1", AddressKind::kPrivate},
      {"172.31.255.255", AddressKind::kPrivate},
      {"192.168.1.1", AddressKind::kPrivate},
      {"fd12:3456::1", AddressKind::kPrivate},
      {"fc00::1", AddressKind::kPrivate},
      {"169.254.169.254", AddressKind::kLinkLocal},
      {"::ffff:169.254.169.254", AddressKind::kLinkLocal},
      {"fe80::1", AddressKind::kLinkLocal},
      {"febf::1", AddressKind::kLinkLocal},
      {"172.32.0.1", AddressKind::kPublic},
      {"172.15.0.1", AddressKind::kPublic},
      {"192.169.0.1", AddressKind::kPublic},
      {"8.8.8.8", AddressKind::kPublic},
      {"fec0::1", AddressKind::kPublic},
      {"2001:db8::1", AddressKind::kPublic},
      {"::2", AddressKind::kPublic},
  };
  for (const auto& c : cases) EXPECT_EQ(KindOf(At(c.ip)), c.kind) << c.ip;
  EXPECT_EQ(At("::ffff:10.0.0.1").AddressText(), "10.0.0.1");
  // Only IP literals make an endpoint; a name gives none, even localhost.
  EXPECT_FALSE(EndpointOf("localhost", 80));
}

TEST(RefusalOf, LinkLocalNeverTheOwnPortNeverInternalOnlyWhenAllowed) {
  const AddressPolicy inside{.own_port = 3000, .allow_internal = true};
  const AddressPolicy outside{.own_port = 3000, .allow_internal = false};
  const std::string own = "the service's own port on an address of this host";
  const std::string loopback =
      "a loopback address, while SHOP_HOST is not on a loopback or private "
      "address";
  const std::string private_address =
      "a private address, while SHOP_HOST is not on a loopback or private "
      "address";
  const struct {
    AddressPolicy policy;
    const char* ip;
    int port;
    // Empty when the address may be used; otherwise the whole text must match.
    std::optional<std::string> refusal;
  } cases[] = {
      {inside, "127.0.0.1", 8080, std::nullopt},
      {inside, "10.0.0.1", 80, std::nullopt},
      {inside, "8.8.8.8", 3000, std::nullopt},
      {inside, "127.0.0.1", 3000, own},
      {inside, "127.9.9.9", 3000, own},
      {inside, "::1", 3000, own},
      {inside, "0.0.0.0", 3000, own},
      {inside, "::ffff:127.0.0.1", 3000, own},
      {inside, "169.254.169.254", 80, "a link-local address"},
      {inside, "fe80::1", 80, "a link-local address"},
      {outside, "8.8.8.8", 80, std::nullopt},
      {outside, "127.0.0.1", 8080, loopback},
      {outside, "192.168.0.1", 80, private_address},
      {outside, "fd00::1", 80, private_address},
      {AddressPolicy{}, "127.0.0.1", 3000, std::nullopt},
      {AddressPolicy{}, "169.254.1.1", 80, "a link-local address"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RefusalOf(c.policy, At(c.ip, c.port)), c.refusal)
        << c.ip << " port " << c.port << " internal "
        << c.policy.allow_internal;
  }
}

// One trailing dot is accepted, two are not, and the suffix must follow a dot, so mylocalhost does
// not count.
TEST(IsLocalhostName, TakesLocalhostAndTheNamesBelowItInAnyCase) {
  const struct {
    const char* name;
    bool localhost;
  } cases[] = {
      {"localhost", true},
      {"LOCALHOST.", true},
      {"probe.localhost", true},
      {"a.b.LocalHost.", true},
      {".localhost", true},
      {"localhost.com", false},
      {"mylocalhost", false},
      {"localhost..", false},
      {"localhos", false},
      {"127.0.0.1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLocalhostName(c.name), c.localhost) << c.name;
    // The resolver is not asked: they stand for loopback here too.
    if (c.localhost) {
      for (const IpEndpoint& e : Resolve(c.name, 80)) {
        EXPECT_EQ(KindOf(e), AddressKind::kLoopback) << c.name;
      }
      // With no endpoints the loop above would pass without checking anything.
      EXPECT_FALSE(Resolve(c.name, 80).empty()) << c.name;
    }
  }
}

// A bare ::1 is read as an address, not as a host with port 1. Link-local does not count as
// internal, nor does an empty host.
TEST(IsInternalHost, ResolvesTheHostWithoutItsPort) {
  const struct {
    const char* host;
    bool internal;
  } cases[] = {
      {"127.0.0.1:8443", true},
      {"127.0.0.1", true},
      {"10.2.3.4", true},
      {"[::1]:8443", true},
      {"::1", true},
      {"localhost:1", true},
      // Loopback by name, though no resolver here knows them.
      {"shop.localhost:8443", true},
      {"LOCALHOST.", true},
      {"192.168.7.7:80", true},
      {"8.8.8.8", false},
      {"[2001:db8::1]", false},
      {"169.254.169.254", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsInternalHost(c.host), c.internal) << c.host;
  }
}

}  // namespace
}  // namespace platform::crawl
