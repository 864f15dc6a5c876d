#pragma once

#include <functional>
#include <string>
#include <utility>

#include "platform/crawl/address.hpp"
#include "platform/crawl/client.hpp"
#include "platform/crawl/download.hpp"
#include "platform/crawl/proxy.hpp"
#include "platform/error.hpp"

namespace settings {

// The port the service listens on when PORT is unset or empty.
inline constexpr int kDefaultPort = 3000;

// The most requests an import may have open at the back office at once.
inline constexpr int kMaxShopConcurrency = 64;

// The variable that holds the store manager's session cookie.
inline constexpr char kCookieVariable[] = "SHOP_COOKIE";

// Where the shop's back office is and how every request to it (list pages,
// details, pictures) goes: what the crawl clients, the picture downloads,
// the address policy and the proxy decision are made from.
struct BackOffice {
  // SHOP_HOST: the host, optionally with ":port". The interface is reached
  // over https://<host>, the pictures of its attachment store over
  // http://<host>.
  std::string host;
  // SHOP_CA_FILE: a PEM bundle that verifies the back office's certificate
  // instead of the system's CAs (the test fixture and the demo); "" for
  // the system's.
  std::string ca_file;
  // The proxy variables as libcurl would read them.
  platform::crawl::Proxies proxies;
  // The port the service listens on (PORT): never connected to on an
  // address of this host, so that no reply leads a request back to the
  // service itself.
  int own_port = kDefaultPort;
};

// The service's settings, read once at start-up after .env has been
// loaded, and handed to whatever needs them. Never changed after: any
// number of threads may read one at once.
struct Settings {
  // PORT as written, "3000" when unset or empty: the listening address is
  // ":" followed by it (the banner shows it so too). Its number is
  // back_office.own_port.
  std::string port = std::to_string(kDefaultPort);
  // SHOP_CONCURRENCY: the most requests an import has open at the back
  // office at once, 1 to kMaxShopConcurrency.
  int concurrency = 1;
  // The variable that holds the store manager's session cookie: the
  // cookie itself is a secret, read at each import and never kept here.
  std::string cookie_variable = kCookieVariable;
  // TERM and NO_COLOR, which decide with the terminal whether the banner
  // and the request log are coloured.
  std::string term;
  std::string no_color;
  BackOffice back_office;
};

// The value of the environment variable `name`, "" when it is unset: every
// setting here takes an empty value for an unset one.
using Lookup = std::function<std::string(const char* name)>;

// The settings that `variable` gives, or the failure that refuses them, in
// this order: SHOP_HOST missing, SHOP_CONCURRENCY that is not a whole
// number from 1 to kMaxShopConcurrency, PORT that is not one from 1 to
// 65535. The failure's message is the line that the start-up logs.
std::pair<Settings, platform::Error> Read(const Lookup& variable);

// Read from the process environment.
std::pair<Settings, platform::Error> FromEnvironment();

// Where requests to `back_office` may connect: never the service's own port
// on this host, and loopback and private addresses only when the back
// office is on one itself (its host name resolved at most once a minute).
platform::crawl::AddressPolicy AddressPolicyOf(const BackOffice& back_office);

// The options of a crawl client, and of a picture download, that reach
// `back_office`. Each asks the address policy anew.
platform::crawl::ClientOptions CrawlClientOptions(
    const BackOffice& back_office);
platform::crawl::DownloadOptions PictureDownloadOptions(
    const BackOffice& back_office);

}  // namespace settings
