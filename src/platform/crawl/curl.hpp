#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

// Owners of libcurl's handles, shared by the crawl client and the picture
// downloader.
namespace platform::crawl {

// The deleter of an owner whose handle libcurl frees with `Free`.
template <auto Free>
struct CurlFree {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using CurlHandle = std::unique_ptr<CURL, CurlFree<curl_easy_cleanup>>;
using UrlHandle = std::unique_ptr<CURLU, CurlFree<curl_url_cleanup>>;
using SlistHandle = std::unique_ptr<curl_slist, CurlFree<curl_slist_free_all>>;
// Text that libcurl allocated for us.
using CurlText = std::unique_ptr<char, CurlFree<curl_free>>;

// The options every transfer of ours starts from: no signals, errors into
// `error_buffer`, http and https only, redirects left to the caller (which
// follows them hop by hop), GET, a proxy's CONNECT reply kept from the
// header and body callbacks, and TLS always verified, against `ca_file`
// alone when it is not empty.
void SetBaseOptions(CURL* h, char* error_buffer, const std::string& ca_file);

// Whether a response of `status` redirects: its Location is the next hop,
// which both the crawl client and the downloader follow themselves.
bool IsRedirect(int status);

// Initialises libcurl once per process, before the first easy handle;
// curl_global_init itself must not run twice at once.
//
// Thread-safe.
void CurlGlobalInit();

}  // namespace platform::crawl
