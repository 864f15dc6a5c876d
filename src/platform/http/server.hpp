#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/http/connection_limits.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"
#include "platform/http/served_connection.hpp"
#include "platform/http/server_settings.hpp"
#include "platform/http/task.hpp"

namespace platform::http {

class Server;

// The rest of the chain, as a stage sees it: the later stages, then the
// route table.
class Next {
 public:
  Task<Error> operator()();
  const Router& router() const;

 private:
  friend class Server;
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
  size_t connection_count() const { return served_.count(); }

 private:
  friend class Next;

  Task<> ServeConnection(Socket socket);
  Task<Error> RunChain(Context& ctx, size_t stage) const;

  ServerSettings settings_;
  std::vector<Stage> stages_;
  Router router_;
  size_t connection_limit_ = 0;  // max_connections within the descriptors
  ServedConnections served_;
  DescriptorReserve reserve_;
};

}  // namespace platform::http
