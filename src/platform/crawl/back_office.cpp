#include "platform/crawl/back_office.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

// Whether SHOP_HOST is on a loopback or private address, its name
// resolved at most once a minute.
//
// Thread-safe: under mu_, the lookup itself outside it. One for the
// process, never destroyed: no thread has anything of its own to destroy
// at its end.
class BackOfficeVerdict {
 public:
  static BackOfficeVerdict& Process() {
    static BackOfficeVerdict* const verdict = new BackOfficeVerdict;
    return *verdict;
  }

  bool Internal() {
    const char* host = std::getenv("SHOP_HOST");
    const std::string current = host ? host : "";
    {
      std::lock_guard lock(mu_);
      if (current == host_ && std::chrono::steady_clock::now() < until_) {
        return internal_;
      }
    }
    const bool internal = IsInternalHost(current);
    std::lock_guard lock(mu_);
    host_ = current;
    internal_ = internal;
    until_ = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    return internal;
  }

 private:
  std::mutex mu_;
  std::string host_;  // under mu_, and the two below
  bool internal_ = false;
  std::chrono::steady_clock::time_point until_;
};

}  // namespace

AddressPolicy BackOfficeAddressPolicy() {
  return AddressPolicy{
      .own_port = OwnPort(),
      .allow_internal = BackOfficeVerdict::Process().Internal()};
}

}  // namespace platform::crawl
