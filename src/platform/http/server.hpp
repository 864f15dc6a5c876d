#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"
#include "platform/http/task.hpp"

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

class Server;
struct ServedConnection;  // one connection being served, and its deadline

// The rest of the chain, as a stage sees it: the later stages, then the
// route table.
class Next {
 public:
  Task<Error> operator()();
  const Router& router() const;

 private:
  friend class Server;
  struct ServedConnection;  // one connection being served, and its deadline
  Next(const Server& server, Context& ctx, size_t stage)
      : server_(server), ctx_(ctx), stage_(stage) {}
  const Server& server_;
  Context& ctx_;
  size_t stage_;
};

// A stage runs for every request with a standard method, ahead of routing;
// it calls `next` to go on.
using Stage = std::function<Task<Error>(Context&, Next&)>;

// An HTTP/1.1 server: stages and a route table, keep-alive connections,
// every connection a coroutine on the io_context that runs Serve.
//
// Set up (Use, Add) before serving; while serving, only the io_context's
// thread touches it.
class Server {
 public:
  explicit Server(ServerSettings settings = {}) : settings_(settings) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Use(Stage stage) { stages_.push_back(std::move(stage)); }
  void Add(std::string method, std::string path, Handler handler) {
    router_.Add(std::move(method), std::move(path), std::move(handler));
  }
  void Get(std::string path, Handler h) {
    Add("GET", std::move(path), std::move(h));
  }
  void Post(std::string path, Handler h) {
    Add("POST", std::move(path), std::move(h));
  }

  // Stages and handlers installed, as the banner counts them.
  size_t handler_count() const { return stages_.size() + router_.size(); }
  const Router& router() const { return router_; }
  const ServerSettings& settings() const { return settings_; }

  // Accepts and serves connections until accepting fails for good; returns
  // that failure.
  Task<Error> Serve(Acceptor& acceptor);

  // Connections being served now.
  size_t connection_count() const { return connections_; }

 private:
  friend class Next;
  friend struct ServedConnection;

  Task<> ServeConnection(Socket socket);
  Task<> WatchDeadlines();
  Task<Error> RunChain(Context& ctx, size_t stage) const;
  bool RefuseWithReserve(Acceptor& acceptor);

  ServerSettings settings_;
  std::vector<Stage> stages_;
  Router router_;
  size_t connections_ = 0;
  size_t connection_limit_ = 0;  // max_connections within the descriptors
  ServedConnection* served_ = nullptr;  // list of the connections being served
  // Kept open on /dev/null so that, out of descriptors, there is still one
  // to accept a connection with and tell it 503.
  int reserve_fd_ = -1;
};

}  // namespace platform::http
