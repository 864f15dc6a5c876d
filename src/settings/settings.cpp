#include "settings/settings.hpp"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/crawl/back_office.hpp"

namespace settings {
namespace {

using platform::Error;

// A whole number from `min` to `max`, digits only: from_chars alone would
// take "-3" and the 8 of "8x".
std::optional<int> WholeNumber(std::string_view text, int min, int max) {
  if (text.empty() ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < min ||
      n > max) {
    return std::nullopt;
  }
  return n;
}

// The first of the two variables that is set and not empty, as libcurl
// takes them.
std::string FirstSet(const Lookup& variable, const char* first,
                     const char* second) {
  std::string value = variable(first);
  return value.empty() ? variable(second) : value;
}

// The proxy variables, as libcurl reads them: the lower-case name first,
// then the upper-case one, but never HTTP_PROXY, which a CGI program gets
// from its client's Proxy header.
platform::crawl::Proxies ProxiesOf(const Lookup& variable) {
  return {.http = variable("http_proxy"),
          .https = FirstSet(variable, "https_proxy", "HTTPS_PROXY"),
          .all = FirstSet(variable, "all_proxy", "ALL_PROXY"),
          .no_proxy = FirstSet(variable, "no_proxy", "NO_PROXY")};
}

}  // namespace

std::pair<Settings, Error> Read(const Lookup& variable) {
  Settings s;
  s.back_office.host = variable("SHOP_HOST");
  if (s.back_office.host.empty()) {
    return {{},
            Error("SHOP_HOST is not set: give the shop back office's host "
                  "(host or host:port) in the environment or in .env")};
  }

  const std::string concurrency = variable("SHOP_CONCURRENCY");
  if (!concurrency.empty()) {
    std::optional<int> n = WholeNumber(concurrency, 1, kMaxShopConcurrency);
    if (!n) {
      return {{},
              Error("SHOP_CONCURRENCY \"" + concurrency +
                    "\" is not a request count: give a whole number from 1 "
                    "to " +
                    std::to_string(kMaxShopConcurrency))};
    }
    s.concurrency = *n;
  }

  // Anything but 1 to 65535 would bind a port nobody asked for: 0 gives
  // every worker a port of its own, and the resolver takes 99999 modulo
  // 65536.
  if (std::string port = variable("PORT"); !port.empty()) s.port = port;
  std::optional<int> port = WholeNumber(s.port, 1, 65535);
  if (!port) {
    return {{},
            Error("PORT \"" + s.port +
                  "\" is not a port number: give a whole number from 1 to "
                  "65535")};
  }
  s.back_office.own_port = *port;

  s.back_office.ca_file = variable("SHOP_CA_FILE");
  s.back_office.proxies = ProxiesOf(variable);
  s.term = variable("TERM");
  s.no_color = variable("NO_COLOR");
  return {std::move(s), Error()};
}

std::pair<Settings, Error> FromEnvironment() {
  return Read([](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
  });
}

platform::crawl::AddressPolicy AddressPolicyOf(const BackOffice& back_office) {
  return platform::crawl::BackOfficeAddressPolicy(back_office.host,
                                                  back_office.own_port);
}

platform::crawl::ClientOptions CrawlClientOptions(
    const BackOffice& back_office) {
  return {.ca_file = back_office.ca_file,
          .addresses = AddressPolicyOf(back_office),
          .proxies = back_office.proxies};
}

platform::crawl::DownloadOptions PictureDownloadOptions(
    const BackOffice& back_office) {
  platform::crawl::DownloadOptions options;
  // An https redirect of a picture verifies against the back office's CA.
  options.ca_file = back_office.ca_file;
  // Picture addresses come from whoever edits goods in the shop: they go
  // where the crawl's requests may go, and no further.
  options.addresses = AddressPolicyOf(back_office);
  options.proxies = back_office.proxies;
  return options;
}

}  // namespace settings
