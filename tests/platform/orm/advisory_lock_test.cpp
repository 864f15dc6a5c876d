#include "platform/orm/advisory_lock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/scratch_db.hpp"
#include "support/trace_capture.hpp"

namespace platform::orm {
namespace {

// Whether `held` took the lock; a failure fails the test.
// Lock `name` of this test program alone: the programs of the three
// builds run at once on one server, where a lock is the server's.
std::string Own(const std::string& name) {
  return name + ":" + std::to_string(::getpid());
}

bool Took(const DB& held, const std::string& name) {
  auto [got, err] = TryLock(held, FixedLockName(Own(name)));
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

  // Members go in reverse order, so db_ is destroyed before the scratch database it is connected
  // to and before the capture whose logger it was given.
  test_support::TraceCapture capture_;
  std::unique_ptr<test_support::ScratchDb> scratch_;
  DB db_;
};

TEST_F(AdvisoryLockTest, OneConnectionAtATimeHoldsALock) {
  auto [a, b] = TwoHeld();
  capture_.Clear();
  const int line = __LINE__ + 1;
  EXPECT_TRUE(TryLock(a, FixedLockName(Own("p:1"))).first);
  EXPECT_FALSE(Took(b, "p:1"));
  EXPECT_TRUE(Took(b, "p:2"));  // other names are free
  EXPECT_EQ(Unlock(b, FixedLockName(Own("p:1"))).ToString(),
            "RELEASE_LOCK: the lock is not this connection's");
  ASSERT_FALSE(Unlock(a, FixedLockName(Own("p:1"))));
  EXPECT_TRUE(Took(b, "p:1"));
  EXPECT_EQ(Unlock(a, FixedLockName(Own("p:9"))).ToString(),
            "RELEASE_LOCK: no such lock");

  // Traced like every statement, with the name written in.
  const std::string trace = test_support::MaskElapsed(capture_.Text());
  EXPECT_NE(trace.find("advisory_lock_test.cpp:" + std::to_string(line)),
            std::string::npos)
      << trace;
  EXPECT_NE(
      trace.find("[rows:1]\33[0m SELECT GET_LOCK('" + Own("p:1") + "', 0)\n"),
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
  EXPECT_TRUE(Unlock(
      a, FixedLockName(Own("p:1"))));  // the handle holds nothing any more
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
  EXPECT_TRUE(
      TryLock(c, FixedLockName(std::string(200, 'x'))).second);  // too long
  EXPECT_EQ(db_.ConnPool().first->GetStats().open, before - 1);
}

TEST_F(AdvisoryLockTest, APlainHandleIsRefused) {
  EXPECT_EQ(TryLock(db_, FixedLockName(Own("p:1"))).second.ToString(),
            "advisory locks need a handle that holds its connection");
}

// A name the server computes is the lock of what it computes to, whoever
// asks, and the holder is known by its connection.
TEST_F(AdvisoryLockTest, AComputedNameIsTheLockItComputesTo) {
  auto [a, b] = TwoHeld();
  const LockName upper{
      "CONCAT('p:', UPPER(?), ?)",
      {Value(std::string("x")), Value(":" + std::to_string(::getpid()))}};
  ASSERT_TRUE(TryLock(a, upper).first);
  EXPECT_FALSE(Took(b, "p:X"));
  auto [holder, err] = LockHolder(b, FixedLockName(Own("p:X")));
  ASSERT_FALSE(err) << err.ToString();
  EXPECT_EQ(holder, static_cast<std::int64_t>(a.ConnectionId()));
  EXPECT_NE(a.ConnectionId(), b.ConnectionId());
  ASSERT_FALSE(Unlock(a, FixedLockName(Own("p:X"))));
  EXPECT_EQ(LockHolder(b, upper).first, std::nullopt);
  EXPECT_EQ(db_.ConnectionId(), 0u);  // it holds none
}

}  // namespace
}  // namespace platform::orm
