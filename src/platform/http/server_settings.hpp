#pragma once

#include <chrono>
#include <cstddef>

namespace platform::http {

// Fixed limits of the server. Defaults are what the service runs with.
struct ServerSettings {
  // Read buffer of a connection, which is also the largest request header:
  // a larger header is answered with 431.
  size_t read_buffer_size = 4096;
  // Largest request body: a larger one is answered with 413.
  size_t max_body_size = 4 * 1024 * 1024;
  // Connections served at once; one more is answered with 503 and closed.
  // Serving holds it below what the process may open, so that a descriptor
  // is always left for the answer.
  size_t max_connections = 262144;

  // Time-outs, so that no client holds a connection for ever. None of them
  // runs while a handler works: an import may take minutes.
  //
  // The whole request header, from the request's first byte (on a new
  // connection, from its accept); then 408 and close.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(60);
  // A request body from which nothing arrives for this long: 408 and close.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
  // A kept-alive connection on which no next request begins: closed.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(75);
  // A reply that the client does not take in this time: closed.
  std::chrono::milliseconds send_timeout = std::chrono::seconds(60);
};

}  // namespace platform::http
