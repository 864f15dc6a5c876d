#include "platform/orm/description.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/orm/connection.hpp"
#include "support/test_db.hpp"

namespace platform::orm {
namespace {

TEST(Description, TimeOutsOutlastAnyLockWaitUnlessGiven) {
  // The lock wait that the server gives a statement of a connection made
  // with the built-in time-outs: the client must wait longer for a reply.
  // (A given read time-out cuts a longer statement off: see
  // connection_timeout_test.)
  REQUIRE_TEST_DB(db);
  Description d;
  d.host = db.host;
  d.port = db.port;
  d.user = db.user;
  d.password = db.password;
  d.database = db.name;
  auto [conn, err] = Connection::Open(d, 0);
  ASSERT_FALSE(err) << err.ToString();
  auto [text, query_err] =
      conn->QueryText("SELECT @@SESSION.innodb_lock_wait_timeout");
  ASSERT_FALSE(query_err) << query_err.ToString();
  const std::chrono::seconds lock_wait(std::stoll(text));
  EXPECT_GT(d.read_timeout, lock_wait);
  EXPECT_GT(d.write_timeout, lock_wait);
}

TEST(CheckDescription, RefusesAPortItCannotConnectToWithoutQuotingTheAccount) {
  const struct {
    std::int64_t port;
    const char* error;  // "" when accepted
  } cases[] = {
      // What settings without a mysql table give.
      {0, "connection description: invalid TCP port 0"},
      {-1, "connection description: invalid TCP port -1"},
      {65536, "connection description: invalid TCP port 65536"},
      {99999, "connection description: invalid TCP port 99999"},
      {1, ""},
      {3306, ""},
      {65535, ""},
  };
  for (const auto& c : cases) {
    Description d;
    d.user = "secret-user";
    d.password = "secret";
    d.port = c.port;
    EXPECT_EQ(CheckDescription(d).ToString(), c.error) << c.port;
  }
}

}  // namespace
}  // namespace platform::orm
