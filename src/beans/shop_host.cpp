#include "beans/shop_host.hpp"

#include <cstdlib>

namespace beans {

std::string ShopHost() {
  const char* host = std::getenv("SHOP_HOST");
  return host ? host : "";
}

}  // namespace beans
