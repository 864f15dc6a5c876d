#include "platform/orm/advisory_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/scratch_db.hpp"
#include "support/trace_capture.hpp"

namespace platform::orm {
namespace {

// Whether `held` took the lock; a failure fails the test.
bool Took(const DB& held, const std::string& name) {
  auto [got, err] = TryLock(held, name);
  EXPECT_FALSE(err) << err.ToString();
  return got;
}

class AdvisoryLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = test_support::FindTestDb();
    ASSERT_TRUE(found) << test_support::kNoTestDbMessage;
    scratch_ = std::make_unique<test_support::ScratchDb>(*found);
    Config config;
    config.logger = capture_.logger();
    Error err;
    std::tie(db_, err) = Open(scratch_->Description(), config);
    ASSERT_FALSE(err) << err.ToString();
  }

  std::pair<DB, DB> TwoHeld() {
    auto [a, err_a] = db_.Hold();
    auto [b, err_b] = db_.Hold();
    EXPECT_FALSE(err_a || err_b);
    return {a, b};
  }

  test_support::TraceCapture capture_;
  std::unique_ptr<test_support::ScratchDb> scratch_;
  DB db_;
};

TEST_F(AdvisoryLockTest, OneConnectionAtATimeHoldsALock) {
  auto [a, b] = TwoHeld();
  capture_.Clear();
  const int line = __LINE__ + 1;
  EXPECT_TRUE(TryLock(a, "p:1").first);
  EXPECT_FALSE(Took(b, "p:1"));
  EXPECT_TRUE(Took(b, "p:2"));  // other names are free
  EXPECT_EQ(Unlock(b, "p:1").ToString(),
            "RELEASE_LOCK: the lock is not this connection's");
  ASSERT_FALSE(Unlock(a, "p:1"));
  EXPECT_TRUE(Took(b, "p:1"));
  EXPECT_EQ(Unlock(a, "p:9").ToString(), "RELEASE_LOCK: no such lock");

  // Traced like every statement, with the name written in.
  const std::string trace = test_support::MaskElapsed(capture_.Text());
  EXPECT_NE(trace.find("advisory_lock_test.cpp:" + std::to_string(line)),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("[rows:1]\33[0m SELECT GET_LOCK('p:1', 0)\n"),
            std::string::npos)
      << trace;
}

// A lock its holder could not release, or may hold without knowing it,
// goes with its connection, which is closed rather than given back: no
// later user of the pool inherits it.
TEST_F(AdvisoryLockTest, ADiscardedConnectionTakesItsLocksAlong) {
  auto [a, b] = TwoHeld();
  ASSERT_TRUE(Took(a, "p:1"));
  const int open = db_.ConnPool().first->GetStats().open;
  a.Discard();
  EXPECT_EQ(db_.ConnPool().first->GetStats().open, open - 1);
  EXPECT_TRUE(Unlock(a, "p:1"));  // the handle holds nothing any more
  // The server lets the lock go once it has seen the connection close.
  bool taken = false;
  for (int i = 0; i < 500 && !taken; ++i) {
    taken = Took(b, "p:1");
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(taken);

  // A try that fails leaves unknown whether the server took the lock: its
  // connection goes the same way.
  const auto [c, err_c] = db_.Hold();
  ASSERT_FALSE(err_c);
  const int before = db_.ConnPool().first->GetStats().open;
  EXPECT_TRUE(TryLock(c, std::string(200, 'x')).second);  // too long
  EXPECT_EQ(db_.ConnPool().first->GetStats().open, before - 1);
}

TEST_F(AdvisoryLockTest, APlainHandleIsRefused) {
  EXPECT_EQ(TryLock(db_, "p:1").second.ToString(),
            "advisory locks need a handle that holds its connection");
}

TEST(LockName, LongKeysAreHashedIntoWhatTheServerAccepts) {
  EXPECT_EQ(LockName("x:", "tarvel_1234"), "x:tarvel_1234");
  const std::string long_key(100, 'k');
  const std::string hashed = LockName("x:", long_key);
  EXPECT_EQ(hashed.rfind("sha256:", 0), 0u) << hashed;
  EXPECT_LE(hashed.size(), kMaxLockName);
  EXPECT_NE(LockName("x:", long_key + "1"), hashed);
  EXPECT_NE(LockName("y:", long_key), hashed);  // the space counts too
  // Multi-byte keys count in bytes, so they never pass the character limit.
  const std::string chinese = "tarvel_" + std::string(20 * 3, '\xe5');
  EXPECT_LE(LockName("x:", chinese).size(), kMaxLockName);
}

TEST_F(AdvisoryLockTest, HashedNamesAreAcceptedByTheServer) {
  auto [a, b] = TwoHeld();
  const std::string name =
      LockName("catalog-import:product:", "tarvel_" + std::string(80, '9'));
  EXPECT_TRUE(Took(a, name));
  EXPECT_FALSE(Took(b, name));
}

}  // namespace
}  // namespace platform::orm
