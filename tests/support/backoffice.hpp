#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/settings.hpp"

namespace test_support {

// One request as the back office received it.
struct BackOfficeRequest {
  int connection = 0;  // 1 for the first TCP connection accepted, and so on
  bool tls = false;
  // Requests open at the back office when this one had been read, itself
  // included: read and not yet answered in full.
  int open = 0;
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target up to "?"
  std::string query;   // after "?", still encoded
  // Every header line in wire order, names spelled as sent.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of `name` (any case), or "" when there is none.
  std::string Header(std::string_view name) const;
  // The decoded value of query key `key`, or nothing when it is absent.
  std::optional<std::string> QueryValue(std::string_view key) const;
};

// Holds back the replies that carry it until the test opens it, so that a
// test can keep an import at a point for as long as its checks take,
// however slow the machine, and then let it go on.
//
// Thread-safe: the back office waits on it, the test opens it.
class ReplyGate {
 public:
  // Lets every reply held here go, and every later one pass at once.
  void Open();
  // Runs `go` once the gate is open: at once when it is, else on the
  // thread that opens it.
  void WhenOpen(std::function<void()> go);

 private:
  std::mutex mu_;
  bool open_ = false;
  std::vector<std::function<void()>> waiting_;
};

// What the back office answers to one request.
struct BackOfficeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool gzip = false;  // send the body gzipped, with Content-Encoding: gzip
  std::chrono::milliseconds delay{0};  // wait before answering
  // Wait, after the delay, until this gate opens before answering.
  std::shared_ptr<ReplyGate> gate;
  bool stall = false;  // read the request and never answer
  // Send the headers and this many bytes of the body, then stall.
  std::optional<std::size_t> stall_after;
  // This many bytes of "x" after the body, written a piece at a time, so
  // that a body of gigabytes costs the fixture no memory.
  std::uint64_t filler = 0;
  // Send no Content-Length: the body ends where the connection is closed.
  bool close_delimited = false;

  static BackOfficeReply Json(std::string body, int status = 200);
  static BackOfficeReply Redirect(int status, std::string location);
};

// A gzip member that inflates to `count` copies of `byte`, made without
// holding them: 1 GiB of spaces gives about 1 MiB. Members put back to back
// make one gzip body that inflates to their sum.
std::string GzipRepeated(char byte, std::size_t count);

// A name that does not resolve, for a back office that only a proxy can
// reach (TestProxy maps it to loopback); the fixture's certificate holds
// it.
inline constexpr char kProxiedName[] = "backoffice.invalid";

using BackOfficeHandler =
    std::function<BackOfficeReply(const BackOfficeRequest&)>;

// A stand-in for the shop's back office on a loopback port. The port speaks
// TLS and plain HTTP alike: a connection whose first byte is 0x16 (a TLS
// handshake record) gets TLS, any other plain HTTP, so list pages and
// details (https) and pictures (http) come from the same host:port as they
// do from the real back office. The certificate is issued at start by a
// throwaway CA, for IP:127.0.0.1, DNS:localhost and DNS:kProxiedName, so a
// client that trusts ca_file() verifies it under each of them.
//
// Replies come from handlers by path; a path without handler gets the
// directory served by ServeDirectory, or 404. Every request and every
// accepted connection is recorded.
//
// Thread-safe: the server runs on a thread of its own; handlers run there,
// every other member may be called from any thread.
class BackOffice {
 public:
  BackOffice();
  ~BackOffice();
  BackOffice(const BackOffice&) = delete;
  BackOffice& operator=(const BackOffice&) = delete;

  // Writes the CA certificate to `ca_file` instead of a temporary file,
  // and listens on `port` (0: any free one). For the helper program.
  BackOffice(std::filesystem::path ca_file, int port);

  int port() const;
  std::string host() const;        // "127.0.0.1:<port>"
  std::string other_host() const;  // "localhost:<port>": the same server
                                   // under another host name
  const std::filesystem::path& ca_file() const;

  // What the service is told of this back office (SHOP_HOST and
  // SHOP_CA_FILE); no proxy, and the service's own port the default.
  settings::BackOffice Settings() const;

  // Answers requests for `path` (exact, without query) with `handler`,
  // replacing an earlier handler of that path.
  void Handle(std::string path, BackOfficeHandler handler);
  void Handle(std::string path, BackOfficeReply reply);

  // Serves sample content from `dir` for paths without a handler:
  //   /shop/manage/goods/list?page=N       <dir>/list/N.json
  //   /shop/manage/goods/edit?goods_id=ID  <dir>/detail/ID.json
  //   /data/attachment/<path>              <dir>/data/attachment/<path>
  // Anything missing is a 404. Each reply waits `delay` first, to stand in
  // for the latency of a real server.
  void ServeDirectory(std::filesystem::path dir,
                      std::chrono::milliseconds delay = {});

  // Answers a request whose header fields take more than `bytes` (names,
  // values and their line framing) with 400, as nginx does past its 8 KiB
  // header buffers; 0, the start: no limit. Refused requests are recorded.
  void RefuseHeadersOver(std::size_t bytes);

  std::vector<BackOfficeRequest> Requests() const;
  int Connections() const;
  // The most requests that were open at once so far.
  int MostOpenRequests() const;
  // Forgets the requests and connections recorded so far.
  void ClearRecord();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
