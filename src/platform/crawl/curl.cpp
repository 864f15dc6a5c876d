#include "platform/crawl/curl.hpp"

#include <mutex>

namespace platform::crawl {

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

void SetBaseOptions(CURL* h, char* error_buffer, const std::string& ca_file) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // A proxy's reply to CONNECT ("200 Connection established") is the
  // tunnel's, never the server's: its header block must not reach the
  // callbacks that read a reply.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // No proxy, and no exemptions, until a hop sets its own: left unset,
  // libcurl would take them from the environment's proxy variables.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    // Otherwise the system's hashed CA directory would still vouch for
    // certificates besides the bundle.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
}

}  // namespace platform::crawl
