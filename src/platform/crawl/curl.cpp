#include "platform/crawl/curl.hpp"

#include <mutex>

namespace platform::crawl {

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace platform::crawl
