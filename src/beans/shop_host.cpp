/*
 * Reads the shop's settings from the environment afresh on each call, and turns the concurrency
 * into a number only when it is plain digits within range.
 */
#include "beans/shop_host.hpp"

#include <charconv>
#include <cstdlib>

namespace beans {

std::string ShopHost() {
  const char* host = std::getenv("SHOP_HOST");
  return host ? host : "";
}

std::string ShopConcurrencyText() {
  const char* text = std::getenv("SHOP_CONCURRENCY");
  return text ? text : "";
}

std::optional<int> ShopConcurrency() {
  const std::string text = ShopConcurrencyText();
  if (text.empty()) return 1;
  // Digits only: from_chars alone would take "-3" and "8x".
  if (text.find_first_not_of("0123456789") != std::string::npos) return {};
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // A number too large for int sets ec, so it is refused; "008" reads as 8.
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 ||
      n > kMaxShopConcurrency) {
    return {};
  }
  return n;
}

}  // namespace beans
