#include "platform/crawl/address_guard.hpp"

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "platform/crawl/curl.hpp"
#include "platform/crawl/proxy.hpp"

namespace platform::crawl {
namespace {

std::string UrlPart(const UrlHandle& url, CURLUPart part,
                    unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url.get(), part, &text, flags) != CURLUE_OK) return "";
  CurlText owner(text);
  return text;
}

// What names resolve to, kept a minute, as libcurl keeps its own lookups:
// where only the proxy resolves names, each lookup here may wait out the
// resolver's time-out, and a crawl asks for the same name again and again.
//
// Thread-safe: under mu_, the lookups themselves outside it. One for the
// process, never destroyed: the lanes of every import share it, and no
// thread has anything of its own to destroy at its end.
class KeptNames {
 public:
  static KeptNames& Process() {
    static KeptNames* const names = new KeptNames;
    return *names;
  }

  // The addresses of `name`, each with `port`.
  std::vector<IpEndpoint> Resolve(const std::string& name, int port) {
    std::vector<IpEndpoint> endpoints;
    if (!Find(name, endpoints)) {
      endpoints = crawl::Resolve(name, 0);
      Keep(name, endpoints);
    }
    for (IpEndpoint& endpoint : endpoints) endpoint.port = port;
    return endpoints;
  }

 private:
  struct Kept {
    std::vector<IpEndpoint> endpoints;
    std::chrono::steady_clock::time_point until;
  };
  static constexpr size_t kMaxKept = 64;

  bool Find(const std::string& name, std::vector<IpEndpoint>& endpoints) {
    std::lock_guard lock(mu_);
    auto it = kept_.find(name);
    if (it == kept_.end() ||
        std::chrono::steady_clock::now() >= it->second.until) {
      return false;
    }
    endpoints = it->second.endpoints;
    return true;
  }

  void Keep(const std::string& name, const std::vector<IpEndpoint>& endpoints) {
    std::lock_guard lock(mu_);
    // Many names at once are rare: starting over bounds the memory.
    if (kept_.size() >= kMaxKept) kept_.clear();
    kept_.insert_or_assign(
        name, Kept{endpoints,
                   std::chrono::steady_clock::now() + std::chrono::minutes(1)});
  }

  std::mutex mu_;
  std::map<std::string, Kept> kept_;  // under mu_
};

}  // namespace

void AddressGuard::Attach(CURL* h) {
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &AddressGuard::OnOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &AddressGuard::OnPrereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, this);
}

void AddressGuard::Detach(CURL* h) {
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, nullptr);
}

Error AddressGuard::PrepareHop(CURL* h, const std::string& url) {
  refusal_.clear();
  proxied_ = false;
  std::string scheme, host;
  int port = 0;
  UrlHandle parsed(curl_url());
  if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                             CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    scheme = UrlPart(parsed, CURLUPART_SCHEME);
    host = UrlPart(parsed, CURLUPART_HOST);
    port =
        std::atoi(UrlPart(parsed, CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
  }
  // Set on every hop, also to none (""), so that libcurl never picks a
  // proxy of its own from the environment, and with an empty no_proxy
  // list, which the decision here has taken into account already.
  const std::string proxy =
      host.empty() ? "" : ProxyFor(proxies_, scheme, host);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  proxied_ = !proxy.empty();
  if (proxied_) return CheckDestination(host, port, " through the proxy");
  // Directly, each connection is checked on the address it uses; a
  // localhost name is refused by name before that, whatever the resolver
  // makes of it.
  if (IsLocalhostName(host)) return CheckDestination(host, port, "");
  return {};
}

Error AddressGuard::CheckDestination(const std::string& url_host, int port,
                                     std::string_view via) const {
  std::string host = url_host;
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  }
  const std::string at = " port " + std::to_string(port) + std::string(via);
  if (std::optional<IpEndpoint> literal = EndpointOf(host.c_str(), port)) {
    if (std::optional<std::string> why = RefusalOf(policy_, *literal)) {
      return Error("refused to connect to " + literal->AddressText() + at +
                   ": " + *why);
    }
    return {};
  }
  for (const IpEndpoint& endpoint : KeptNames::Process().Resolve(host, port)) {
    if (std::optional<std::string> why = RefusalOf(policy_, endpoint)) {
      return Error("refused to connect to " + host + " (" +
                   endpoint.AddressText() + ")" + at + ": " + *why);
    }
  }
  return {};
}

curl_socket_t AddressGuard::OnOpenSocket(void* user, curlsocktype purpose,
                                         curl_sockaddr* address) {
  auto* self = static_cast<AddressGuard*>(user);
  if (self != nullptr && purpose == CURLSOCKTYPE_IPCXN && !self->proxied_ &&
      !self->Allows(EndpointOf(&address->addr))) {
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC,
                  address->protocol);
}

// A reused connection may have been opened under another policy, by an
// earlier transfer of the handle.
int AddressGuard::OnPrereq(void* user, char* primary_ip, char* /*local_ip*/,
                           int primary_port, int /*local_port*/) {
  auto* self = static_cast<AddressGuard*>(user);
  if (self == nullptr || self->proxied_) return CURL_PREREQFUNC_OK;
  return self->Allows(EndpointOf(primary_ip, primary_port))
             ? CURL_PREREQFUNC_OK
             : CURL_PREREQFUNC_ABORT;
}

bool AddressGuard::Allows(const std::optional<IpEndpoint>& endpoint) {
  if (!endpoint) {
    refusal_ = "refused to connect: not an IP address";
    return false;
  }
  std::optional<std::string> why = RefusalOf(policy_, *endpoint);
  if (!why) return true;
  refusal_ = "refused to connect to " + endpoint->AddressText() + " port " +
             std::to_string(endpoint->port) + ": " + *why;
  return false;
}

}  // namespace platform::crawl
