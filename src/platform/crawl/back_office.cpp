#include "platform/crawl/back_office.hpp"

#include <chrono>
#include <mutex>
#include <string>

namespace platform::crawl {
namespace {

// Whether the back office's host is on a loopback or private address, a
// name resolved at most once a minute.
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

  bool Internal(std::string_view host) {
    const std::string current(host);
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

AddressPolicy BackOfficeAddressPolicy(std::string_view shop_host,
                                      int own_port) {
  return AddressPolicy{
      .own_port = own_port,
      .allow_internal = BackOfficeVerdict::Process().Internal(shop_host)};
}

}  // namespace platform::crawl
