#pragma once

#include "platform/crawl/address.hpp"

namespace platform::crawl {

// Where every request to the shop's back office may connect (list pages,
// details, pictures, and each redirect of them), from the environment:
// never the service's own port (PORT, 3000 when unset or empty) on an
// address of this host, so that a reply can never lead a request back to
// the service (a GET /data that starts another import); loopback and
// private addresses only when SHOP_HOST resolves to one, so that addresses
// that whoever edits the shop writes reach inside only as far as the back
// office itself is inside. A name in SHOP_HOST is resolved at most once a
// minute.
//
// Thread-safe: the environment is only read.
AddressPolicy BackOfficeAddressPolicy();

}  // namespace platform::crawl
