#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"

namespace platform::orm {

// What a connection description asks for:
//   user:password@tcp(host:port)/database?charset=utf8mb4&parseTime=True&loc=Local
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
};

// Reads a connection description. Errors name the part that is wrong but
// never quote the text.
std::pair<Description, Error> ParseDescription(std::string_view text);

}  // namespace platform::orm
