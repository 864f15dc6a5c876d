#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

// Owners of libcurl's handles, shared by the crawl client and the picture
// downloader.
namespace platform::crawl {

struct CurlCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

struct UrlCleanup {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;

struct SlistCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistHandle = std::unique_ptr<curl_slist, SlistCleanup>;

struct CurlTextFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlTextFree>;

// The options every transfer of ours starts from: no signals, errors into
// `error_buffer`, http and https only, redirects left to the caller (which
// follows them hop by hop), GET, and TLS always verified, against
// `ca_file` alone when it is not empty.
void SetBaseOptions(CURL* h, char* error_buffer, const std::string& ca_file);

// Initialises libcurl once per process, before the first easy handle;
// curl_global_init itself must not run twice at once.
//
// Thread-safe.
void CurlGlobalInit();

}  // namespace platform::crawl
