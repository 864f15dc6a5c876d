#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// A free TCP port on the loopback interface (free when asked; tests take
// it at once).
int FreePort();

// A TCP port from 20000 to 32767 that a bind on every IPv4 address, without
// reuse, took just now: below the kernel's range for the ports of outgoing
// connections, which a busy machine may take between two starts of the
// service on one port.
int FreeLowPort();

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // wire order
  std::string body;
  std::string Header(const std::string& name) const;  // "" when absent
  bool HasHeader(const std::string& name) const;
};

// A raw HTTP/1.1 client over one loopback connection, so tests control
// every byte sent and see every byte received.
class HttpConnection {
 public:
  explicit HttpConnection(int port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends `bytes` as they are; false when the connection refuses them.
  bool Send(const std::string& bytes);
  // Reads one reply (for a HEAD request: without a body). Fails the
  // calling test and returns status 0 when none arrives in `timeout`.
  HttpReply Read(bool head_request = false,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether the server has closed the connection (reads EOF) within
  // `timeout`; leftover bytes are dropped.
  bool ClosedByPeer(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;
};

// One request on a fresh connection: "GET /data" style request line plus
// headers ending in a blank line are added.
HttpReply Fetch(int port, const std::string& method, const std::string& target,
                const std::string& body = "");

}  // namespace test_support
