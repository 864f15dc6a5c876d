#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crawl/address.hpp"
#include "platform/crawl/cookie_jar.hpp"
#include "platform/crawl/headers.hpp"
#include "platform/crawl/proxy.hpp"
#include "platform/error.hpp"

namespace platform::crawl {

// What request hooks see and may change before a request goes out.
struct Request {
  std::string url;  // written out in full
  std::string method = "GET";
  Headers headers;
};

// What reply and error hooks see. A request that failed before any reply
// arrived has status 0, no body and no headers.
struct Reply {
  int status = 0;
  std::string body;  // gunzipped and in UTF-8 where that applies
  Headers headers;
  Request request;  // the final URL for reply hooks, the visited one for
                    // error hooks
};

using RequestHook = std::function<void(Request&)>;
using ReplyHook = std::function<void(const Reply&)>;
// For a status of 203 or higher the error's message is the status's reason
// phrase, which is empty for a code that has none: a failure all the same.
using ErrorHook = std::function<void(const Reply&, const Error&)>;
using HookId = std::uint64_t;

struct ClientOptions {
  // A PEM bundle that verifies the servers' TLS certificates instead of the
  // system's; "" for the system's. Certificates are verified either way.
  std::string ca_file;
  // Where requests may connect: every connection of every hop, or each
  // hop's destination through a proxy, is checked before anything is sent
  // (see AddressGuard); a refusal fails the visit as a transport error.
  AddressPolicy addresses;
  // The proxies that requests take; libcurl never reads the environment's.
  Proxies proxies = {};
};

// A synchronous crawling HTTP client over one libcurl easy handle. Visits
// run on the caller's thread, one after the other, and reuse the handle's
// connections, so a crawl keeps one TCP and TLS connection per server
// alive. Every visit runs the request hooks, then the reply hooks or the
// error hooks, each list in the order of adding. The client keeps its own
// cookie store and follows redirects itself, so that it controls which
// headers each hop repeats: the Cookie text that the request hooks set (a
// session) goes to https addresses only, and a redirect that changes
// server or leaves TLS drops it and Authorization.
//
// Not thread-safe: one per crawl, used by one thread at a time. A hook may
// use another client, and may add or remove hooks of this one.
class Client {
 public:
  static constexpr auto kExchangeTimeout = std::chrono::seconds(10);
  // A reply body as received, and again once decoded or converted.
  static constexpr std::size_t kMaxBody = 10 * 1024 * 1024;
  static constexpr int kMaxChainRequests = 10;
  // Stands in the header set of a new request; a request hook is expected
  // to replace it.
  static constexpr std::string_view kDefaultUserAgent =
      "catalog-import crawl client";

  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  HookId OnRequest(RequestHook hook);
  HookId OnReply(ReplyHook hook);
  HookId OnError(ErrorHook hook);
  // Removes the hook of that id from whichever list holds it.
  void RemoveHook(HookId id);

  // Fetches `url` with GET and returns once the hooks of that exchange have
  // run. An empty or unparsable URL fails at once, without any hook. A
  // failure reported to the error hooks is also returned.
  Error Visit(std::string_view url);

  // Keeps and reads the cookies of the visits from now on in `jar`, which
  // clients crawling side by side share, rather than in the client's own
  // store; nullptr goes back to the own store. `jar` must outlive those
  // visits.
  void UseCookies(SharedCookieJar* jar) { shared_cookies_ = jar; }

  // Returns once every visit started on the client has finished. Visits are
  // synchronous, so outside a hook of this client none is ever unfinished.
  void Wait() const {}
  int unfinished() const { return unfinished_; }

 private:
  struct Curl;
  struct Exchange;

  // Runs one exchange, redirects included, filling `reply` (status,
  // headers, body) and `final_url`.
  Error Perform(const Request& request, Reply& reply, std::string& final_url);
  Error PerformHop(const std::string& url, const Headers& headers,
                   std::chrono::steady_clock::time_point deadline,
                   Exchange& exchange);
  void StoreCookie(const CookieOrigin& origin, std::string_view set_cookie);
  std::string StoredCookies(const CookieOrigin& origin);

  template <typename Hook>
  struct Hooks {
    std::vector<std::pair<HookId, std::shared_ptr<Hook>>> list;
    // A copy, so that a hook may add or remove hooks while the list runs.
    std::vector<std::shared_ptr<Hook>> Snapshot() const;
  };

  ClientOptions options_;
  std::unique_ptr<Curl> curl_;
  CookieJar cookies_;
  SharedCookieJar* shared_cookies_ = nullptr;  // in place of cookies_
  Hooks<RequestHook> request_hooks_;
  Hooks<ReplyHook> reply_hooks_;
  Hooks<ErrorHook> error_hooks_;
  HookId next_hook_ = 1;
  int unfinished_ = 0;
};

// Encodes `value` for a URL query: letters, digits and "-_.~" stay, a space
// becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view value);

}  // namespace platform::crawl
