#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/error.hpp"

namespace platform::orm {

// Where and how a connection connects: a TCP connection to host and port,
// as user with password, to database. It holds the password, so it is
// never printed, logged or put into an error.
struct Description {
  std::string user;
  std::string password;
  std::string host;  // empty: this machine
  // 1 to 65535 (CheckDescription); as wide as a whole number of the
  // settings, so that whatever they hold is refused as written.
  std::int64_t port = 0;
  std::string database;     // empty: none
  std::string charset;      // empty: the client library's default
  bool parse_time = false;  // date-time columns come back as date-times
  bool local_time = false;  // date-times are in the local time zone
  // A server that accepts and never answers, or stops answering, must not
  // hold a connection (and the start-up, or a request) for ever. Reads
  // wait longer than any lock wait a statement may sit in (InnoDB gives up
  // on a row lock after 50 s by default), so a statement is never cut off
  // while the server still works on it.
  std::chrono::seconds connect_timeout{10};  // connect and handshake
  std::chrono::seconds read_timeout{90};     // each read of a reply
  std::chrono::seconds write_timeout{90};    // each write of a request
};

// Refuses a description that cannot reach the server it names. The error
// names the part that is wrong but never the account or the password.
Error CheckDescription(const Description& description);

}  // namespace platform::orm
