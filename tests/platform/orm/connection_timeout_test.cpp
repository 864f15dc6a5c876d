// A server that stops answering must not hold a connection for ever.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "platform/orm/connection.hpp"
#include "support/test_db.hpp"

namespace platform::orm {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A port that takes connections (the kernel completes the handshake) but
// never says a word.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0, so bind lets the kernel pick a free one. getsockname has to
    // come last, since it reads back the port that was picked.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no silent server";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  unsigned port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
};

TEST(ConnectionTimeouts, AServerThatNeverGreetsIsGivenUp) {
  SilentServer server;
  Description d;
  d.host = "127.0.0.1";
  d.port = server.port();
  d.user = "u";
  d.connect_timeout = 1s;
  auto start = Clock::now();
  auto [conn, err] = Connection::Open(d, 0);
  auto took = Clock::now() - start;
  EXPECT_EQ(conn, nullptr);
  EXPECT_NE(err.ToString().find("Lost connection"), std::string::npos)
      << err.ToString();
  // The lower bound shows that the time-out ended the attempt, since a refused connection would
  // fail at once. The upper bound leaves room for a slow machine.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
}

TEST(ConnectionTimeouts, AReplyThatNeverComesBreaksTheConnection) {
  REQUIRE_TEST_DB(db);
  Description d;
  d.host = db.host;
  d.port = static_cast<unsigned>(db.port);
  d.user = db.user;
  d.password = db.password;
  d.database = db.name;
  d.read_timeout = 1s;
  auto [conn, err] = Connection::Open(d, 0);
  ASSERT_FALSE(err) << err.ToString();
  ASSERT_FALSE(conn->Query("SELECT SLEEP(0.2)"));  // within the time-out
  auto start = Clock::now();
  // Ten seconds is well past the read time-out of 1 s, so the client gives up while the server
  // still sleeps. The connection must then count as broken: a late reply could otherwise be taken
  // for the answer to a later statement.
  Error slow = conn->Query("SELECT SLEEP(10)");
  auto took = Clock::now() - start;
  EXPECT_NE(slow.ToString().find("Lost connection"), std::string::npos)
      << slow.ToString();
  EXPECT_TRUE(conn->broken());
  // Less than the 10 s sleep, so the call did not simply wait for the reply.
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace platform::orm
