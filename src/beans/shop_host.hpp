#pragma once

#include <optional>
#include <string>

namespace beans {

// The shop back office's host, optionally with ":port", from SHOP_HOST.
// The back-office interface is reached over https://<host>, the pictures in
// its attachment store over http://<host>. main refuses to start without it;
// it is read on each call so that it is whatever the environment holds
// after .env has been loaded.
std::string ShopHost();

// The most requests an import may have open at the back office at once.
inline constexpr int kMaxShopConcurrency = 64;

// SHOP_CONCURRENCY as written, "" when unset.
std::string ShopConcurrencyText();

// SHOP_CONCURRENCY as a number: 1 when unset or empty, nothing when it is
// not a whole number from 1 to kMaxShopConcurrency (main refuses to start
// then).
std::optional<int> ShopConcurrency();

}  // namespace beans
