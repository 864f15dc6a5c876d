/*
 * Runs an HTTP proxy on a loopback port, with one thread driving an io_context and a coroutine for
 * each client connection. Requests are recorded, then either forwarded from their absolute form
 * or, for CONNECT, turned into a tunnel of raw bytes; both ways look the host up in the test's own
 * names first. The test's thread and the proxy's meet in requests_, guarded by mu_, and in the
 * atomic refuse_tunnels_; the names do not change after construction.
 */
#include "support/proxy.hpp"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <optional>
#include <thread>

#include "support/http_client.hpp"

namespace test_support {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
// Errors come back as the first element of the result instead of as exceptions, so each await is
// followed by a look at its code where it matters.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Serve compares two of these to decide whether its upstream connection can be used again.
struct Authority {
  std::string host;
  std::string port;
  bool operator==(const Authority&) const = default;
};

// "host:port" or "[v6]:port".
std::optional<Authority> AuthorityOf(std::string_view text,
                                     std::string_view default_port) {
  Authority a;
  if (text.starts_with('[')) {
    size_t end = text.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    // "[::1]:8080" has its bracket at 4, which gives host "::1" and leaves ":8080" for the port.
    a.host = std::string(text.substr(1, end - 1));
    text.remove_prefix(end + 1);
    if (text.starts_with(':')) {
      a.port = std::string(text.substr(1));
    } else if (!text.empty()) {
      return std::nullopt;
    }
  } else {
    // Without a colon the whole text is the host. "shop:" leaves the port empty, so the default
    // applies as it does for "shop".
    size_t colon = text.rfind(':');
    a.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) {
      a.port = std::string(text.substr(colon + 1));
    }
  }
  if (a.port.empty()) a.port = std::string(default_port);
  if (a.host.empty()) return std::nullopt;
  return a;
}

// Copies everything from `from` to `to` until either side ends.
asio::awaitable<void> Pump(tcp::socket& from, tcp::socket& to) {
  char buffer[64 * 1024];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kAwait);
    if (ec) break;
    auto [wec, wn] =
        co_await asio::async_write(to, asio::buffer(buffer, n), kAwait);
    if (wec) break;
  }
  // Passes the end of the stream on as a half-close: the other direction can still deliver what is
  // under way.
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

class TestProxy::Impl {
 public:
  explicit Impl(std::map<std::string, std::string> names)
      : names_(std::move(names)) {
    // A port of the tests' own range: the kernel's free ports are those
    // of outgoing connections.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                           static_cast<unsigned short>(FreePort()));
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Spawned before run() starts, since run() returns at once when it has no work. The socket is
    // already listening, so a client may connect as soon as the constructor is done.
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  // The coroutines use the members, so the thread must have ended before those are destroyed.
  ~Impl() {
    io_.stop();
    thread_.join();
  }

  int port() const { return port_; }

  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  void RefuseTunnels(int status) { refuse_tunnels_ = status; }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
      if (ec) {
        // Other errors concern a single connection attempt, and the proxy goes on accepting.
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      asio::co_spawn(io_, Serve(std::move(socket)), asio::detached);
    }
  }

  // What the proxy's own names make of `host`, as a resolver reads a
  // name: in any case, with or without a final dot; "*.example" stands for
  // every name below example. `host` itself when none matches.
  std::string OwnName(std::string host) const {
    // "Img.Shop.Example." becomes "img.shop.example" and is tried whole, then as "*.shop.example",
    // then as "*.example", so the closest entry wins. Keys must be lower case and without a final
    // dot to be found.
    std::string name = host;
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (name.ends_with('.')) name.pop_back();
    if (auto it = names_.find(name); it != names_.end()) return it->second;
    for (size_t dot = name.find('.'); dot != std::string::npos;
         dot = name.find('.', dot + 1)) {
      auto it = names_.find("*" + name.substr(dot));
      if (it != names_.end()) return it->second;
    }
    return host;
  }

  // Connects `upstream` to `to`, through the proxy's own names first.
  asio::awaitable<bool> Connect(tcp::socket& upstream, const Authority& to) {
    const std::string host = OwnName(to.host);
    tcp::resolver resolver(io_);
    auto [rec, found] = co_await resolver.async_resolve(host, to.port, kAwait);
    if (rec) co_return false;
    auto [cec, at] = co_await asio::async_connect(upstream, found, kAwait);
    co_return !cec;
  }

  asio::awaitable<void> Serve(tcp::socket client) {
    // Lives across requests, because a read may take in bytes of the next one.
    boost::beast::flat_buffer buffer;
    tcp::socket upstream(io_);
    std::optional<Authority> connected;
    boost::beast::flat_buffer upstream_buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(1024 * 1024);
      auto [ec, n] = co_await http::async_read(client, buffer, parser, kAwait);
      if (ec) co_return;
      http::request<http::string_body> request = parser.release();
      std::string target(request.target());
      {
        // Recorded before anything is decided, so refused and failed requests show up too. The
        // block ends the lock before the next co_await.
        std::lock_guard lock(mu_);
        requests_.push_back(std::string(request.method_string()) + " " +
                            target);
      }
      if (request.method() == http::verb::connect) {
        co_await Tunnel(client, buffer, target);
        co_return;
      }
      // Absolute form: http://host[:port]/path.
      constexpr std::string_view kScheme = "http://";
      if (!std::string_view(target).starts_with(kScheme)) co_return;
      std::string_view rest = std::string_view(target).substr(kScheme.size());
      size_t path = rest.find_first_of("/?");
      std::optional<Authority> to = AuthorityOf(rest.substr(0, path), "80");
      if (!to) co_return;
      // An empty `connected` differs from any authority, so the first request connects here. On a
      // change, bytes left from the old server are dropped lest they be read as the new one's
      // reply.
      if (connected != to) {
        boost::system::error_code ignored;
        upstream.close(ignored);
        upstream_buffer.clear();
        if (!co_await Connect(upstream, *to)) co_return;
        connected = to;
      }
      request.target(path == std::string_view::npos
                         ? "/"
                         : std::string(rest.substr(path)));
      request.erase("Proxy-Connection");
      auto [wec, wn] = co_await http::async_write(upstream, request, kAwait);
      if (wec) co_return;
      http::response_parser<http::string_body> reply;
      reply.body_limit(boost::none);
      auto [rec, rn] =
          co_await http::async_read(upstream, upstream_buffer, reply, kAwait);
      if (rec) co_return;
      http::response<http::string_body> answer = reply.release();
      // The loop goes on only if both sides keep their connection open.
      const bool keep = answer.keep_alive() && request.keep_alive();
      auto [aec, an] = co_await http::async_write(client, answer, kAwait);
      if (aec || !keep) co_return;
    }
  }

  asio::awaitable<void> Tunnel(tcp::socket& client,
                               boost::beast::flat_buffer& buffer,
                               const std::string& target) {
    // Loaded once, so the status tested is the one sent: 403 gives "HTTP/1.1 403 Refused".
    if (const int status = refuse_tunnels_.load()) {
      const std::string refusal = "HTTP/1.1 " + std::to_string(status) +
                                  " Refused\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(client, asio::buffer(refusal), kAwait);
      co_return;
    }
    std::optional<Authority> to = AuthorityOf(target, "443");
    tcp::socket upstream(io_);
    // Connecting comes before the 200, so a client told that the tunnel is established has a
    // server behind it.
    if (!to || !co_await Connect(upstream, *to)) {
      static constexpr std::string_view kBad =
          "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(client, asio::buffer(kBad), kAwait);
      co_return;
    }
    static constexpr std::string_view kOk =
        "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [ec, n] =
        co_await asio::async_write(client, asio::buffer(kOk), kAwait);
    if (ec) co_return;
    // What the client sent after its request already.
    if (buffer.size() > 0) {
      // Sent before the pumps start, which keeps the client's bytes in order.
      auto [wec, wn] =
          co_await asio::async_write(upstream, buffer.data(), kAwait);
      if (wec) co_return;
    }
    using asio::experimental::awaitable_operators::operator&&;
    // Waits for both directions. Pump reports no error, so one direction ending does not cancel
    // the other.
    co_await (Pump(client, upstream) && Pump(upstream, client));
  }

  std::map<std::string, std::string> names_;
  std::atomic<int> refuse_tunnels_{0};  // the status, or 0: tunnels open
  mutable std::mutex mu_;
  std::vector<std::string> requests_;

  asio::io_context io_;
  // Built from io_, so it must be declared after it.
  tcp::acceptor acceptor_{io_};
  int port_ = 0;
  std::thread thread_;
};

TestProxy::TestProxy(std::map<std::string, std::string> names)
    : impl_(std::make_unique<Impl>(std::move(names))) {}

// Defined here because destroying the unique_ptr needs the complete Impl.
TestProxy::~TestProxy() = default;

int TestProxy::port() const { return impl_->port(); }

std::string TestProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

std::vector<std::string> TestProxy::Requests() const {
  return impl_->Requests();
}

// Applies to CONNECT requests handled from now on; open tunnels carry on, and 0 allows new ones
// again.
void TestProxy::RefuseTunnels(int status) { impl_->RefuseTunnels(status); }

}  // namespace test_support
