// GET /data whose import throws: the handler on an in-process server, with
// a crawl that fails the way a worker out of memory does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "controller/controller.hpp"
#include "platform/http/server.hpp"
#include "support/http_client.hpp"
#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace http = platform::http;

// Standard error goes to a file while the object lives.
class StderrToFile {
 public:
  // The original descriptor is duplicated before `dup2` replaces it, or it could not be restored.
  // `fd` can be closed at once because standard error then refers to the same open file. The
  // redirection holds for the whole process, so it also catches what the serving thread writes.
  explicit StderrToFile(const std::filesystem::path& path)
      : saved_(::dup(STDERR_FILENO)) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  // Owned by this object: the destructor puts it back as standard error and then closes it.
  int saved_;
};

TEST(GetDataFailure, AnExceptionEndsTheImportWithA500AndTheWorkerServesOn) {
  ::setenv("SHOP_COOKIE", "PHPSESSID=x", 1);
  int calls = 0;
  // A default-constructed DB is enough, since the crawl below either throws or returns no products
  // to store.
  const services::ProductService store{platform::orm::DB()};
  controller::Controller controller(
      store, [&calls](const std::string&) -> std::vector<beans::ProductBean> {
        // One kind of failure per request: a standard exception without a message of its own, one
        // with a message, and a thrown int that only a catch-all handler can take. The fourth call
        // succeeds with an empty list.
        switch (++calls) {
          case 1:
            throw std::bad_alloc();
          case 2:
            throw std::runtime_error("list page 121 went wrong");
          case 3:
            throw 42;
          default:
            return {};
        }
      });

  http::Server server;
  server.Get("/data", [&controller](http::Context& ctx) {
    return controller.GetData(ctx);
  });
  boost::asio::io_context io{1};
  http::Acceptor acceptor{io.get_executor()};
  acceptor.open(boost::asio::ip::tcp::v4());
  // Port 0 lets the system pick a free port, which the client reads back from the acceptor.
  acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen();
  // Spawned before `run` starts, because a context without work would return from `run` at once.
  boost::asio::co_spawn(io, server.Serve(acceptor), boost::asio::detached);
  std::thread serving([&io] { io.run(); });

  test_support::TempDir dir;
  const auto err_file = dir.path() / "stderr";
  {
    StderrToFile redirect(err_file);
    // One connection throughout: a failed import never drops it.
    test_support::HttpConnection conn(acceptor.local_endpoint().port());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(conn.Send("GET /data HTTP/1.1\r\nHost: x\r\n\r\n"));
      const test_support::HttpReply reply = conn.Read();
      EXPECT_EQ(reply.status, 500) << i;
      EXPECT_EQ(reply.body, controller::kImportFailedText) << i;
      EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8") << i;
    }
    ASSERT_TRUE(conn.Send("GET /data HTTP/1.1\r\nHost: x\r\n\r\n"));
    const test_support::HttpReply reply = conn.Read();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "0");
  }
  // The server is still waiting for connections, so `run` would not return by itself and the join
  // would hang.
  io.stop();
  serving.join();
  ::unsetenv("SHOP_COOKIE");

  const std::vector<std::string> lines =
      test_support::LogLines(test_support::ReadFile(err_file));
  const std::string failed =
      "GetData: the import ended with an unexpected failure: ";
  // Exact equality also shows that the fourth, successful import logged nothing.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       failed + "std::bad_alloc",
                       failed + "list page 121 went wrong",
                       failed + "unknown exception",
                   }));
}

}  // namespace
