#pragma once

#include <optional>
#include <string>

namespace test_support {

// An IPv4 address of one of this host's interfaces that is not loopback
// ("192.0.2.2"), or nothing on a host that has none. A service listening
// on every address is reached there too.
std::optional<std::string> NonLoopbackAddress();

}  // namespace test_support
