#include "platform/orm/session.hpp"

#include <gtest/gtest.h>

#include "support/scratch_db.hpp"

namespace platform::orm {
namespace {

// A plain server (no Galera replication): reads never wait for a cluster,
// and the setting is still the session's own.
TEST(ClusterSyncWait, APlainServerHasNoClusterToWaitFor) {
  REQUIRE_TEST_DB(server);
  test_support::ScratchDb scratch(server);
  auto [db, err] = Open(scratch.Description(), Config());
  ASSERT_FALSE(err) << err.ToString();
  EXPECT_EQ(ClusterSyncWait(db).second.ToString(),
            "session settings need a handle that holds its connection");

  auto [held, hold_err] = db.Hold();
  ASSERT_FALSE(hold_err);
  auto [wait, wait_err] = ClusterSyncWait(held);
  EXPECT_FALSE(wait_err) << wait_err.ToString();
  EXPECT_FALSE(wait.has_value());
  ASSERT_FALSE(SetClusterSyncWait(held, 1));
  auto [now, now_err] = QueryFlag(
      held, Statement{"SELECT @@session.wsrep_sync_wait", {}}, "", {});
  ASSERT_FALSE(now_err);
  EXPECT_EQ(now, 1);
}

}  // namespace
}  // namespace platform::orm
