#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/crawl/address.hpp"
#include "platform/crawl/proxy.hpp"
#include "platform/error.hpp"

namespace platform::crawl {

struct DownloadOptions {
  // The whole exchange: connecting, every redirect hop, the headers and the
  // body, counted from just before the first request goes out.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  int max_redirects = 10;
  // The most bytes of a final 200 response's body: one announced larger is
  // not started, and one that grows past it fails as the sink would.
  std::uint64_t max_body = std::uint64_t{256} * 1024 * 1024;
  // A PEM bundle that verifies TLS certificates instead of the system's;
  // "" for the system's. Certificates are verified either way.
  std::string ca_file;
  // Where connections may go; every connection a download opens or reuses,
  // or the destination of each hop through a proxy, is checked before a
  // byte of the request goes out (see AddressGuard).
  AddressPolicy addresses;
  // The proxies that requests take; libcurl never reads the environment's.
  Proxies proxies;
};

// The step of a download that failed.
enum class DownloadStep {
  kDone,      // no failure
  kRequest,   // the address cannot be made into a request
  kResponse,  // no response: connect, an address the policy refuses, TLS,
              // time-out before the body, redirects
  kStatus,    // the final response's status is not 200; its body is unread
  kBody,      // reading the body, or the sink, failed, or the body is
              // larger than max_body
};

struct DownloadResult {
  DownloadStep failed = DownloadStep::kDone;
  int status = 0;  // of the final response, once its headers arrived
  Error error;     // the cause, for kRequest, kResponse and kBody
  // For kStatus, the final response's Retry-After, so that a busy server
  // is asked again when it says; "" when it sent none, or one longer than
  // kMaxRetryAfter, which no number of seconds or date takes.
  std::string retry_after;
};

inline constexpr std::size_t kMaxRetryAfter = 64;

// Receives the body of a 200 response piece by piece, as it arrives; a
// failure stops the transfer.
using BodySink = std::function<Error(std::string_view chunk)>;

// The most a sink is handed at once: the body passes through a buffer of
// this size and is never held whole.
inline constexpr std::size_t kDownloadBufferSize = 32768;

// `url` as browsers send it: after the host, every byte that cannot stand
// in a URL (controls, the space, the backquote and " < > \ ^ { | }, bytes
// past ASCII) becomes "%XX". Escapes already there ("%2F") and the
// delimiters "/?#&=" stay as they are, so a written-out address keeps its
// meaning.
std::string BrowserEncodedUrl(std::string_view url);

// The connections that the downloads of one thread reuse, for as long as
// this object lives on that thread: one libcurl easy handle, which keeps
// libcurl's connection cache, made at the first download. A thread that
// downloads one picture after another (a picture lane, a store's thread)
// makes one at its start and keeps it to its end; the downloads of a
// thread without one open their own connections and close them when they
// end. An object and not a thread_local with a destructor: registering
// one of those at a thread's first download aborts the process when
// memory is short.
//
// Not thread-safe: lives on the stack of the thread whose downloads use
// it; an inner one stands in for an outer one while it lives.
class KeptConnections {
 public:
  KeptConnections();
  ~KeptConnections();
  KeptConnections(const KeptConnections&) = delete;
  KeptConnections& operator=(const KeptConnections&) = delete;

 private:
  friend DownloadResult Download(std::string_view url,
                                 const DownloadOptions& options,
                                 const BodySink& sink);

  void* handle_ = nullptr;  // the CURL easy handle, once made
  KeptConnections* outer_;
};

// Fetches `url` with a plain GET that carries no header of ours (no
// cookie, referrer or user agent: libcurl's defaults) and follows
// http/https redirects itself. The address and every redirect's go out
// browser-encoded. Only a final 200 response's body reaches
// `sink`.
//
// Thread-safe: the downloads of one thread reuse their connections while
// the thread keeps them (KeptConnections).
DownloadResult Download(std::string_view url, const DownloadOptions& options,
                        const BodySink& sink);

}  // namespace platform::crawl
