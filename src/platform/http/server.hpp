#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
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

// Which requests the server routes, and so the only ones that stages run
// for and that the request log sees: those it has read whole and whose
// method is one of the nine standard ones. Every other request or
// connection is answered by the server alone and is never logged:
//   - a connection beyond the limit or out of descriptors: 503, closed,
//     never read;
//   - a request that cannot be read (UnreadableRequest): 431 for a header
//     over the read buffer, 413 for a body over the limit, 408 for a header
//     or body too slow, 400 for an unparsable request or a transfer coding
//     that does not end in chunked; then closed;
//   - a method outside the nine (FOO, or "get" in lower case): 501, and
//     the connection is kept;
//   - a client that leaves, or stays silent, before its request is whole:
//     closed without a reply.
bool IsRouted(std::string_view method);

// One routed request as the server answered it.
struct Exchange {
  const Context& ctx;  // the request, and the reply about to be sent
  // What the stages and routing returned; an error's reply is in ctx.
  const Error& outcome;
  // From the start of the stages to the reply made.
  std::chrono::nanoseconds latency;
};

// Told of every routed request once its reply is made, as the request log
// is. Called on the thread that serves.
class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  // Once serving starts, before any request: the route table is complete
  // and `longest_path` is the characters of its longest route path.
  virtual void RoutesComplete(size_t longest_path) = 0;
  virtual void Observe(const Exchange& exchange) = 0;
};

// The rest of the chain, as a stage sees it: the later stages, then the
// route table.
class Next {
 public:
  Task<Error> operator()();

 private:
  friend class Server;
  Next(const Server& server, Context& ctx, size_t stage)
      : server_(server), ctx_(ctx), stage_(stage) {}
  const Server& server_;
  Context& ctx_;
  size_t stage_;
};

// A stage runs for every routed request, ahead of routing; it calls `next`
// to go on. What it returns is the request's outcome: the server makes an
// error into the reply.
using Stage = std::function<Task<Error>(Context&, Next&)>;

// An HTTP/1.1 server: stages, a route table and observers, keep-alive
// connections, every connection a coroutine on the io_context that runs
// Serve. It alone turns an error into a reply (HandleError, ClosingReply).
//
// Set up (Use, Add) before serving; while serving, only the io_context's
// thread touches it.
class Server {
 public:
  explicit Server(ServerSettings settings = {}) : settings_(settings) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Use(Stage stage) { stages_.push_back(std::move(stage)); }
  // `observer` must outlive the serving.
  void Use(RequestObserver& observer) { observers_.push_back(&observer); }
  void Add(std::string method, std::string path, Handler handler) {
    router_.Add(std::move(method), std::move(path), std::move(handler));
  }
  void Get(std::string path, Handler h) {
    Add("GET", std::move(path), std::move(h));
  }
  void Post(std::string path, Handler h) {
    Add("POST", std::move(path), std::move(h));
  }

  // Stages, observers and handlers installed, as the banner counts them.
  size_t handler_count() const {
    return stages_.size() + observers_.size() + router_.size();
  }
  const ServerSettings& settings() const { return settings_; }

  // Accepts and serves connections until accepting fails for good; returns
  // that failure.
  Task<Error> Serve(Acceptor& acceptor);

  // Connections being served now.
  size_t connection_count() const { return served_.count(); }

 private:
  friend class Next;

  Task<> ServeConnection(Socket socket);
  Task<> Answer(Context& ctx);
  Task<Error> RunChain(Context& ctx, size_t stage) const;

  ServerSettings settings_;
  std::vector<Stage> stages_;
  std::vector<RequestObserver*> observers_;
  Router router_;
  size_t connection_limit_ = 0;  // max_connections within the descriptors
  ServedConnections served_;
  DescriptorReserve reserve_;
};

}  // namespace platform::http
