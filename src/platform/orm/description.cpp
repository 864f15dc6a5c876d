#include "platform/orm/description.hpp"

#include <charconv>

#include "platform/text/text.hpp"

namespace platform::orm {

namespace {

Error ParseBool(std::string_view value, std::string_view key, bool& out) {
  if (value == "1" || text::EqualsIgnoringCase(value, "true")) {
    out = true;
  } else if (value == "0" || text::EqualsIgnoringCase(value, "false")) {
    out = false;
  } else {
    return Error("connection description: " + std::string(key) +
                 " must be true or false");
  }
  return {};
}

// Whole seconds with the unit s ("10s"), as the client library counts them.
Error ParseSeconds(std::string_view value, std::string_view key,
                   std::chrono::seconds& out) {
  unsigned seconds = 0;
  std::string_view digits = value.substr(0, value.size() - 1);
  auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (!value.ends_with('s') || digits.empty() || ec != std::errc() ||
      end != digits.data() + digits.size() || seconds == 0 ||
      seconds > 24 * 3600) {
    return Error("connection description: " + std::string(key) +
                 " must be whole seconds from 1s to 86400s");
  }
  out = std::chrono::seconds(seconds);
  return {};
}

Error ParseParameters(std::string_view query, Description& d) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    if (key == "charset") {
      d.charset = value;
    } else if (key == "parseTime") {
      if (Error err = ParseBool(value, key, d.parse_time)) return err;
    } else if (key == "loc") {
      if (value == "Local") {
        d.local_time = true;
      } else if (value == "UTC") {
        d.local_time = false;
      } else {
        return Error("connection description: loc must be Local or UTC");
      }
    } else if (key == "timeout") {
      if (Error err = ParseSeconds(value, key, d.connect_timeout)) return err;
    } else if (key == "readTimeout") {
      if (Error err = ParseSeconds(value, key, d.read_timeout)) return err;
    } else if (key == "writeTimeout") {
      if (Error err = ParseSeconds(value, key, d.write_timeout)) return err;
    } else {
      return Error("connection description: unknown parameter " +
                   std::string(key));
    }
  }
  return {};
}

}  // namespace

std::pair<Description, Error> ParseDescription(std::string_view text) {
  Description d;
  // The database name follows the last slash, so a password may hold
  // slashes, at signs and colons.
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return {d, Error("connection description: no database part")};
  }
  std::string_view head = text.substr(0, slash);
  std::string_view tail = text.substr(slash + 1);
  size_t question = tail.find('?');
  d.database = tail.substr(0, question);
  if (question != std::string_view::npos) {
    if (Error err = ParseParameters(tail.substr(question + 1), d)) {
      return {d, err};
    }
  }

  size_t at = head.rfind('@');
  std::string_view address = head;
  if (at != std::string_view::npos) {
    std::string_view account = head.substr(0, at);
    address = head.substr(at + 1);
    size_t colon = account.find(':');
    d.user = account.substr(0, colon);
    if (colon != std::string_view::npos) d.password = account.substr(colon + 1);
  }
  if (!address.starts_with("tcp(") || !address.ends_with(")")) {
    return {d, Error("connection description: only tcp(host:port) addresses "
                     "are supported")};
  }
  address = address.substr(4, address.size() - 5);
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return {d, Error("connection description: the address has no port")};
  }
  d.host = address.substr(0, colon);
  if (d.host.size() >= 2 && d.host.front() == '[' && d.host.back() == ']') {
    d.host = d.host.substr(1, d.host.size() - 2);  // [::1]:3306
  }
  std::string_view port = address.substr(colon + 1);
  int number = 0;
  auto [end, ec] =
      std::from_chars(port.data(), port.data() + port.size(), number);
  // Port 0 would make the client library fall back to its default port and
  // reach a server nobody configured.
  if (ec != std::errc() || end != port.data() + port.size() || number < 1 ||
      number > 65535) {
    return {d, Error("connection description: invalid TCP port " +
                     std::string(port))};
  }
  d.port = static_cast<unsigned>(number);
  return {d, {}};
}

}  // namespace platform::orm
