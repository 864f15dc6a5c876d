#include "platform/orm/description.hpp"

namespace platform::orm {

Error CheckDescription(const Description& d) {
  // Port 0 would make the client library fall back to its default port and
  // reach a server nobody configured.
  if (d.port < 1 || d.port > 65535) {
    return Error("connection description: invalid TCP port " +
                 std::to_string(d.port));
  }
  return {};
}

}  // namespace platform::orm
