#pragma once

#include <string_view>

#include "platform/crawl/address.hpp"

namespace platform::crawl {

// Where every request to the shop's back office at `shop_host` may connect
// (list pages, details, pictures, and each redirect of them): never
// `own_port`, the port the service listens on, on an address of this host,
// so that a reply can never lead a request back to the service (a GET
// /data that starts another import); loopback and private addresses only
// when `shop_host` resolves to one, so that addresses that whoever edits
// the shop writes reach inside only as far as the back office itself is
// inside. A name in `shop_host` is resolved at most once a minute.
//
// Thread-safe: the verdict on the host is kept under a lock.
AddressPolicy BackOfficeAddressPolicy(std::string_view shop_host, int own_port);

}  // namespace platform::crawl
