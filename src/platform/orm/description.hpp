#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"

namespace platform::orm {

// What a connection description asks for:
//   user:password@tcp(host:port)/database?charset=utf8mb4&parseTime=True&loc=Local
// with, optionally, &timeout=10s&readTimeout=90s&writeTimeout=90s.
// It holds the password, so neither the text nor this record is ever
// printed, logged or put into an error.
struct Description {
  std::string user;
  std::string password;
  std::string host;  // empty: this machine
  unsigned port = 0;
  std::string database;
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

// Reads a connection description. Errors name the part that is wrong but
// never quote the text.
std::pair<Description, Error> ParseDescription(std::string_view text);

}  // namespace platform::orm
