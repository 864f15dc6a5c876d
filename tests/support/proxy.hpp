#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

// An HTTP proxy on a loopback port, as a company network puts in front of
// the outside: CONNECT host:port opens a tunnel, and a request in absolute
// form (GET http://host:port/path) is forwarded in origin form, the reply
// passed back; a connection keeps one upstream connection while its
// requests go to the same host and port. Names are resolved by the proxy
// itself, those of the map given at start first (kProxiedName to
// 127.0.0.1, say; "*.localhost" for every name below localhost; matched in
// any case, with or without a final dot), so that it reaches names its
// clients cannot resolve.
//
// Thread-safe: the proxy runs on a thread of its own; Requests may be
// called from any thread.
class TestProxy {
 public:
  explicit TestProxy(std::map<std::string, std::string> names = {});
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>", for http_proxy and https_proxy.
  std::string url() const;

  // Every request the proxy was asked, as its request line's method and
  // target: "CONNECT backoffice.invalid:443", "GET http://a:80/x.jpg".
  std::vector<std::string> Requests() const;

  // From now on every CONNECT is answered with `status` (403: a proxy
  // whose rules refuse the destination) and no tunnel.
  void RefuseTunnels(int status);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
