#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/crawl/address.hpp"
#include "platform/crawl/proxy.hpp"
#include "platform/error.hpp"

namespace platform::crawl {

// Holds the transfers of one libcurl easy handle to an AddressPolicy, for
// the crawl client and the picture downloader alike. Each hop first takes
// its proxy from the proxies it is given (ProxyFor). Without a proxy,
// every connection is checked on the address it actually uses, before it
// is opened, and a reused one before the request goes out on it. Through a
// proxy, the connection to the proxy is the operator's choice and always
// allowed; the policy applies to the hop's destination instead, before
// anything is sent: a literal address as it stands, a name by the
// addresses it resolves to here, and a name that does not resolve here is
// left to the proxy, which resolves on its own. A localhost name is
// loopback by definition and refused as loopback by name, with or without
// a proxy.
//
// Not thread-safe: one per handle, used by the thread that performs its
// transfers.
class AddressGuard {
 public:
  explicit AddressGuard(AddressPolicy policy = {}, Proxies proxies = {})
      : policy_(policy), proxies_(std::move(proxies)) {}
  AddressGuard(const AddressGuard&) = delete;
  AddressGuard& operator=(const AddressGuard&) = delete;

  // Points the checks of `h` at this guard, which must outlive its
  // transfers or be detached first.
  void Attach(CURL* h);
  static void Detach(CURL* h);

  // Sets the proxy of the next hop of `h`, a request to `url`, and, when
  // it goes through one, checks its destination: the error says why the
  // policy refuses it.
  Error PrepareHop(CURL* h, const std::string& url);

  // Why a connection of the hop was refused, "" when none was: a transfer
  // that failed with this set failed for it.
  const std::string& refusal() const { return refusal_; }

 private:
  static curl_socket_t OnOpenSocket(void* user, curlsocktype purpose,
                                    curl_sockaddr* address);
  static int OnPrereq(void* user, char* primary_ip, char* local_ip,
                      int primary_port, int local_port);
  bool Allows(const std::optional<IpEndpoint>& endpoint);
  // Checks the destination `host` and `port` by its address, or the
  // addresses its name stands for; `via` tells the refusal how the hop
  // goes (" through the proxy").
  Error CheckDestination(const std::string& host, int port,
                         std::string_view via) const;

  AddressPolicy policy_;
  Proxies proxies_;
  bool proxied_ = false;  // the hop goes through a proxy
  std::string refusal_;
};

}  // namespace platform::crawl
