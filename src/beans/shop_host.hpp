#pragma once

#include <string>

namespace beans {

// The shop back office's host, optionally with ":port", from SHOP_HOST.
// The back-office interface is reached over https://<host>, the pictures in
// its attachment store over http://<host>. main refuses to start without it;
// it is read on each call so that it is whatever the environment holds
// after .env has been loaded.
std::string ShopHost();

}  // namespace beans
