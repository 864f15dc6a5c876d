#include "platform/orm/description.hpp"

#include <gtest/gtest.h>

namespace platform::orm {
namespace {

TEST(Description, TimeOutsOutlastAnyLockWaitUnlessGiven) {
  Description d;
  EXPECT_EQ(d.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(d.read_timeout, std::chrono::seconds(90));
  EXPECT_EQ(d.write_timeout, std::chrono::seconds(90));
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
