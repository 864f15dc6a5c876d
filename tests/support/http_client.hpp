#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// A TCP port below the kernel's range for outgoing connections that could
// be bound on every address when asked, and that no other test process of
// this machine is handed while this one lives. A failed test otherwise.
int FreePort();

// The service's default port, 3000, for a test that must see the service
// take it when PORT is unset or empty. Held for as long as the object
// lives, so that the test processes of this machine that need it (two
// clones' runs side by side) take turns; the wait for a turn has a
// deadline, past which the test fails.
class DefaultPortTurn {
 public:
  static constexpr int kPort = 3000;
  DefaultPortTurn();
  ~DefaultPortTurn();
  DefaultPortTurn(const DefaultPortTurn&) = delete;
  DefaultPortTurn& operator=(const DefaultPortTurn&) = delete;

 private:
  int fd_ = -1;
};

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
