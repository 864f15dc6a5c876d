#include "platform/crawl/back_office.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform::crawl {
namespace {

int OwnPort() {
  const char* port = std::getenv("PORT");
  if (port == nullptr || *port == '\0') return 3000;
  int number = 0;
  auto [end, ec] = std::from_chars(port, port + std::strlen(port), number);
  return ec == std::errc() && *end == '\0' ? number : 0;
}

bool BackOfficeIsInternal() {
  struct Verdict {
    std::string host;
    bool internal = false;
    std::chrono::steady_clock::time_point until;
  };
  thread_local Verdict verdict;
  const char* host = std::getenv("SHOP_HOST");
  std::string current = host ? host : "";
  auto now = std::chrono::steady_clock::now();
  if (current != verdict.host || now >= verdict.until) {
    verdict.host = current;
    verdict.internal = IsInternalHost(current);
    verdict.until = now + std::chrono::minutes(1);
  }
  return verdict.internal;
}

}  // namespace

AddressPolicy BackOfficeAddressPolicy() {
  return AddressPolicy{.own_port = OwnPort(),
                       .allow_internal = BackOfficeIsInternal()};
}

}  // namespace platform::crawl
