#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <string>
#include <thread>

#include "platform/http/server.hpp"

namespace platform::http {

// A server on an ephemeral loopback port, served by one thread as in a
// worker, with the routes the tests use.
class TestServer {
 public:
  explicit TestServer(ServerSettings settings = {}) : server_(settings) {
    server_.Post("/data", [](Context& ctx) -> Task<Error> {
      ctx.SetStatus(201);
      ctx.SetBody("Data saved successfully");
      co_return Error();
    });
    server_.Get("/data", [](Context& ctx) -> Task<Error> {
      co_return SendJson(ctx, 57);
    });
    server_.Get("/empty", [](Context&) -> Task<Error> { co_return Error(); });
    server_.Get("/fail", [](Context& ctx) -> Task<Error> {
      ctx.SetBody("overwritten");
      co_return Error("store", Error("disk full"));
    });
    server_.Get("/teapot", [](Context&) -> Task<Error> {
      co_return Error::WithCode(418, "short and stout");
    });
    // A coded error wrapped in context keeps its code.
    server_.Get("/busy", [](Context&) -> Task<Error> {
      co_return Error("import", Error::WithCode(503, "busy"));
    });
    // The size of the body the server read.
    server_.Post("/size", [](Context& ctx) -> Task<Error> {
      ctx.SetBody(std::to_string(ctx.request().body()));
      co_return Error();
    });
    server_.Get("/echo", [](Context& ctx) -> Task<Error> {
      ctx.SetBody(std::string(ctx.path()) + "|" + std::string(ctx.client_ip()));
      co_return Error();
    });
  }

  ~TestServer() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  Server& server() { return server_; }
  // Threads for handlers that block (RunBlockingOn), as a worker has.
  boost::asio::thread_pool& blocking_threads() { return blocking_threads_; }

  int Start() {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    boost::asio::co_spawn(io_, server_.Serve(acceptor_), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    return acceptor_.local_endpoint().port();
  }

 private:
  Server server_;
  boost::asio::io_context io_{1};
  // Ends before the io_context that its works resume on.
  boost::asio::thread_pool blocking_threads_{2};
  Acceptor acceptor_{io_.get_executor()};
  std::thread thread_;
};

}  // namespace platform::http
