#include "platform/orm/db.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>
#include <thread>

#include "support/scratch_db.hpp"
#include "support/stderr_capture.hpp"
#include "support/trace_capture.hpp"

namespace platform::orm {
namespace {

using test_support::ScratchDb;
using test_support::TraceCapture;

// Runs `sql` and gives the first column of its first row as text.
std::string RunText(const DB& db, const std::string& sql, bool write = false) {
  // Stays empty when the statement fails or gives no row, so a caller that compares the text sees
  // a mismatch too.
  std::string text;
  RowSink sink = [&text](const std::vector<std::string>&,
                         std::vector<Value>& values) {
    return FromValue(values[0], text);
  };
  RunOutcome out = db.Run(Statement{sql, {}}, write, &sink);
  EXPECT_FALSE(out.err) << sql << ": " << out.err.ToString();
  return text;
}

// Kills connection `id` from another connection and waits until the
// server has let it go.
void Kill(const ScratchDb& scratch, const std::string& id) {
  scratch.Exec("KILL CONNECTION " + id);
  // KILL can return before the connection is gone. Without this wait the next statement could
  // still find it alive, and tests of lost connections would depend on timing.
  while (scratch.Value("SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                       "WHERE ID = " +
                       id) != "0") {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = test_support::FindTestDb();
    ASSERT_TRUE(found) << test_support::kNoTestDbMessage;
    server_ = *found;
    scratch_ = std::make_unique<ScratchDb>(server_);
    Config config;
    config.logger = capture_.logger();
    Error err;
    std::tie(db_, err) = Open(scratch_->Description(), config);
    ASSERT_FALSE(err) << err.ToString();
    capture_.Clear();
  }

  // The pool that db_ itself runs on, so limits set through it apply to the statements that db_
  // sends.
  Pool& pool() { return *db_.ConnPool().first; }

  test_support::TestDbSettings server_;
  TraceCapture capture_;
  // Declared before db_ and so destroyed after it: the handle lets go of its connections while the
  // scratch object still exists.
  std::unique_ptr<ScratchDb> scratch_;
  DB db_;
};

TEST_F(DbTest, OpenAsksForTheVersionAndPrintsNothing) {
  EXPECT_TRUE(db_.dialect().mariadb);
  EXPECT_TRUE(db_.dialect().returning);
  EXPECT_EQ(capture_.Text(), "");
  EXPECT_EQ(RunText(db_, "SELECT @@character_set_connection"), "utf8mb4");
}

TEST(Dialect, TellsWhichServersAnswerReturning) {
  // RETURNING starts with MariaDB 10.5, and the parts of the version have to be compared as
  // numbers: as text, 10.11 would sort before 10.5. MySQL gets false even though 8 is less than 10
  // and 5.7 has a larger second part than 10.5.
  const struct {
    const char* version;
    bool mariadb;
    bool returning;
  } cases[] = {{"10.11.19-MariaDB-0+deb12u1", true, true},
               {"10.5.0-MariaDB", true, true},
               {"10.4.32-MariaDB", true, false},
               {"11.0.2-MariaDB", true, true},
               {"8.0.36", false, false},
               {"5.7.44-log", false, false}};
  for (const auto& c : cases) {
    Dialect d = DialectOf(c.version);
    EXPECT_EQ(d.mariadb, c.mariadb) << c.version;
    EXPECT_EQ(d.returning, c.returning) << c.version;
  }
}

TEST(Open, AFailurePrintsTheErrorFormAndKeepsThePasswordOut) {
  auto found = test_support::FindTestDb();
  ASSERT_TRUE(found) << test_support::kNoTestDbMessage;
  TraceCapture capture;
  Config config;
  config.logger = capture.logger();
  Description description;
  description.user = "catalog";
  description.password = "wrong-secret";
  description.host = found->host;
  description.port = found->port;
  description.database = "catalog";
  // Passed to Open explicitly, so the expected text can name the same file and line as the log
  // entry. Left to a default argument, the place would be that of the call below.
  const auto here = std::source_location::current();
  auto [db, err] = Open(description, config, here);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ToString().find("wrong-secret"), std::string::npos);
  EXPECT_EQ(capture.Text(),
            "\r\n" + std::string(test_support::kTraceHeader) + "\33[35m" +
                here.file_name() + ":" + std::to_string(here.line()) +
                "\n\33[0m\33[31m[error] \33[0mfailed to initialize database, "
                "got error " +
                err.ToString() + "\n");
  // The handle from a failed Open can still be asked for its pool without getting an error.
  EXPECT_TRUE(db.ConnPool().second.ToString().empty());
}

TEST_F(DbTest, WritesRunInATransactionOfTheirOwn) {
  EXPECT_EQ(RunText(db_, "SELECT @@in_transaction", true), "1");
  EXPECT_EQ(RunText(db_, "SELECT @@in_transaction", false), "0");
  // With the first setting true, a write no longer gets a transaction of its own, as the 0 below
  // shows.
  DB skipping = db_.WithSession(SessionSettings{true, false});
  EXPECT_EQ(RunText(skipping, "SELECT @@in_transaction", true), "0");
}

TEST_F(DbTest, TransactionsCommitRollBackAndEndOnce) {
  const Statement insert{
      "INSERT INTO product_image (product_id,image_url,is_main) VALUES (?,?,?)",
      {std::uint64_t{1}, std::string("a"), true}};
  auto [tx, err] = db_.Begin();
  ASSERT_FALSE(err) << err.ToString();
  ASSERT_FALSE(tx.Run(insert, true, nullptr).err);
  // Another connection does not see the row before the commit.
  EXPECT_EQ(scratch_->Value("SELECT COUNT(*) FROM product_image"), "0");
  // The refusal leaves the outer transaction as it was, so the rollback that follows still
  // succeeds.
  EXPECT_TRUE(tx.Begin().second);  // no nested transaction
  ASSERT_FALSE(tx.Rollback());
  EXPECT_EQ(tx.Run(insert, true, nullptr).err.ToString(),
            "transaction has already been committed or rolled back");
  EXPECT_EQ(tx.Commit().ToString(),
            "transaction has already been committed or rolled back");
  // Still 0 after the refused insert: the ended handle did not send it to run outside the
  // transaction.
  EXPECT_EQ(scratch_->Value("SELECT COUNT(*) FROM product_image"), "0");

  auto [tx2, err2] = db_.Begin();
  ASSERT_FALSE(err2);
  ASSERT_FALSE(tx2.Run(insert, true, nullptr).err);
  ASSERT_FALSE(tx2.Commit());
  EXPECT_EQ(scratch_->Value("SELECT COUNT(*) FROM product_image"), "1");

  {
    // A transaction nobody ends is rolled back when its last handle goes.
    auto [tx3, err3] = db_.Begin();
    ASSERT_FALSE(err3);
    ASSERT_FALSE(tx3.Run(insert, true, nullptr).err);
  }
  // Still the one row that tx2 committed. The unfinished insert is gone, and no connection is left
  // in use by the three transactions.
  EXPECT_EQ(scratch_->Value("SELECT COUNT(*) FROM product_image"), "1");
  EXPECT_EQ(pool().GetStats().in_use, 0);
}

TEST_F(DbTest, AHeldConnectionServesEveryStatementAndItsTransaction) {
  const Statement insert{
      "INSERT INTO product_image (product_id,image_url,is_main) VALUES "
      "(1,'a',1)",
      {}};
  auto [held, err] = db_.Hold();
  ASSERT_FALSE(err) << err.ToString();
  EXPECT_TRUE(held.Hold().second);  // one connection per hold
  const std::string id = RunText(held, "SELECT CONNECTION_ID()");
  // User variables belong to one server session, so reading this one back proves that the later
  // statements run on the same connection.
  RunText(held, "SET @kept = 'still here'");
  EXPECT_EQ(RunText(held, "SELECT @kept"), "still here");
  // A write outside a transaction still gets one of its own.
  EXPECT_EQ(RunText(held, "SELECT @@in_transaction", true), "1");

  auto [tx, tx_err] = held.Begin();
  ASSERT_FALSE(tx_err) << tx_err.ToString();
  // Begin on a held handle uses the connection it already has and does not take a second one from
  // the pool.
  EXPECT_EQ(RunText(tx, "SELECT CONNECTION_ID()"), id);
  ASSERT_FALSE(tx.Run(insert, true, nullptr).err);
  // The held handle cannot slip a statement into, or commit, the
  // transaction that its derived handle owns.
  EXPECT_EQ(held.Run(Statement{"SELECT 1", {}}, false, nullptr).err.ToString(),
            "invalid statement: the held connection is in a transaction; "
            "use the transaction's handle");
  EXPECT_TRUE(held.Begin().second);
  ASSERT_FALSE(tx.Commit());
  EXPECT_EQ(scratch_->Value("SELECT COUNT(*) FROM product_image"), "1");
  // The connection stays held after the commit.
  EXPECT_EQ(RunText(held, "SELECT @kept"), "still here");
  EXPECT_EQ(pool().GetStats().in_use, 1);

  // Released with a transaction open: rolled back, and the connection goes
  // back to the pool clean.
  auto [tx2, tx2_err] = held.Begin();
  ASSERT_FALSE(tx2_err);
  ASSERT_FALSE(tx2.Run(insert, true, nullptr).err);
  // Releasing ends the hold for the handles derived from it too: tx2 still exists here, but its
  // commit is refused below with the same error as a statement on held.
  held.Release();
  EXPECT_EQ(pool().GetStats().in_use, 0);
  EXPECT_EQ(scratch_->Value("SELECT COUNT(*) FROM product_image"), "1");
  EXPECT_EQ(tx2.Commit().ToString(), "the held connection has been released");
  EXPECT_EQ(held.Run(insert, true, nullptr).err.ToString(),
            "the held connection has been released");
  EXPECT_EQ(RunText(db_, "SELECT @@in_transaction"), "0");
}

TEST_F(DbTest, AHeldConnectionGoesBackWithItsLastHandle) {
  {
    auto [held, err] = db_.Hold();
    ASSERT_FALSE(err);
    auto [tx, tx_err] = held.Begin();
    ASSERT_FALSE(tx_err);
    // The hold and the transaction begun on it share one connection, so they count once.
    EXPECT_EQ(pool().GetStats().in_use, 1);
  }
  EXPECT_EQ(pool().GetStats().in_use, 0);
}

TEST_F(DbTest, AClosedIdleConnectionIsReplacedBeforeUse) {
  std::string first = RunText(db_, "SELECT CONNECTION_ID()");
  Kill(*scratch_, first);
  std::string second = RunText(db_, "SELECT CONNECTION_ID()");
  // A new id shows that the pool noticed the dead connection before lending it out, so the
  // statement itself never failed.
  EXPECT_NE(second, first);
}

TEST_F(DbTest, AStatementOnALostConnectionIsTriedOnceMoreOutsideATransaction) {
  // With the check off, the pool lends out the dead connection and the loss shows up in the
  // statement itself, which is the path the retry covers.
  pool().SetCheckBeforeReuse(false);
  for (bool write : {false, true}) {
    std::string first = RunText(db_, "SELECT CONNECTION_ID()");
    Kill(*scratch_, first);
    std::int64_t opened = pool().GetStats().opened;
    // The write case fails at its own START TRANSACTION and is retried.
    std::string second = RunText(db_, "SELECT CONNECTION_ID()", write);
    EXPECT_NE(second, first) << write;
    // Exactly one more connection was opened, so a single retry was enough.
    EXPECT_EQ(pool().GetStats().opened, opened + 1) << write;
  }
}

TEST_F(DbTest, InsideATransactionALostConnectionIsAFailure) {
  auto [tx, err] = db_.Begin();
  ASSERT_FALSE(err);
  Kill(*scratch_, RunText(tx, "SELECT CONNECTION_ID()"));
  // No retry here: the earlier work of the transaction was lost with its connection, and running
  // just this statement on a new one would split the transaction.
  RunOutcome out = tx.Run(Statement{"SELECT 1", {}}, false, nullptr);
  ASSERT_TRUE(out.err);
  // The prefix matches both client codes for a lost connection, 2006 and 2013; which one comes
  // depends on when the loss is noticed.
  EXPECT_TRUE(out.err.ToString().starts_with(
      "transaction rolled back by the server: Error 20"))
      << out.err.ToString();
  EXPECT_TRUE(out.err.IsTransactionEnded());
  // The commit fails the same way; the broken connection is not pooled
  // again.
  EXPECT_EQ(tx.Commit(), out.err);
  // Open equals idle when nothing is in use, so tx no longer counts as holding a connection
  // although it is still in scope.
  EXPECT_EQ(pool().GetStats().open, pool().GetStats().idle);
}

// Two transactions that lock two rows in opposite order: the server picks
// one as the deadlock victim and rolls the whole of it back.
TEST_F(DbTest, ATransactionTheServerRolledBackSendsNothingMore) {
  scratch_->Exec("CREATE TABLE pair (id INT PRIMARY KEY, v INT)");
  scratch_->Exec("INSERT INTO pair VALUES (1, 0), (2, 0)");
  auto [a, err_a] = db_.Begin();
  auto [b, err_b] = db_.Begin();
  ASSERT_FALSE(err_a || err_b);
  auto update = [](const DB& tx, int id, int v) {
    return tx
        .Run(Statement{"UPDATE pair SET v = ? WHERE id = ?",
                       {std::int64_t{v}, std::int64_t{id}}},
             true, nullptr)
        .err;
  };
  ASSERT_FALSE(update(a, 1, 10));
  ASSERT_FALSE(update(b, 2, 20));
  // Each now wants the row the other holds. Whichever of the two asks
  // first waits for the other, and the second closes the cycle, so the
  // order they reach the server in does not matter. (Waiting for a's lock
  // wait to show in INNODB_TRX hung under parallel test runs: the table
  // showed a's transaction running while it waited.)
  Error a_second;
  std::thread waits([&] { a_second = update(a, 2, 10); });
  Error b_second = update(b, 1, 20);
  waits.join();
  ASSERT_NE(static_cast<bool>(a_second), static_cast<bool>(b_second))
      << a_second.ToString() << " / " << b_second.ToString();
  const DB& victim = a_second ? a : b;
  const DB& winner = a_second ? b : a;
  const Error first = a_second ? a_second : b_second;
  EXPECT_EQ(first.ToString(),
            "transaction rolled back by the server: Error 1213 (40001): "
            "Deadlock found when trying to get lock; try restarting "
            "transaction");
  EXPECT_TRUE(first.IsTransactionEnded());
  EXPECT_EQ(first.db_code(), 1213u);

  // Sent, this insert would commit on its own: the server has no
  // transaction open for the victim any more.
  const Statement marker{"INSERT INTO pair VALUES (3, 3)", {}};
  EXPECT_EQ(victim.Run(marker, true, nullptr).err, first);
  EXPECT_EQ(victim.Run(Statement{"SELECT 1", {}}, false, nullptr).err, first);
  EXPECT_FALSE(victim.Rollback());  // nothing left to roll back
  ASSERT_FALSE(winner.Commit());
  const std::string v = a_second ? "20" : "10";
  EXPECT_EQ(scratch_->Value("SELECT GROUP_CONCAT(v ORDER BY id) FROM pair"),
            v + "," + v);
  EXPECT_EQ(pool().GetStats().in_use, 0);

  // A commit of a transaction the server ended fails the same way.
  auto [c, err_c] = db_.Begin();
  ASSERT_FALSE(err_c);
  Kill(*scratch_, RunText(c, "SELECT CONNECTION_ID()"));
  Error lost = c.Run(marker, true, nullptr).err;
  ASSERT_TRUE(lost.IsTransactionEnded()) << lost.ToString();
  EXPECT_EQ(c.Commit(), lost);
  EXPECT_EQ(scratch_->Value("SELECT COUNT(*) FROM pair"), "2");

  // A statement that commits by itself ends the transaction as well.
  auto [d, err_d] = db_.Begin();
  ASSERT_FALSE(err_d);
  Error ddl =
      d.Run(Statement{"CREATE TABLE other (id INT)", {}}, true, nullptr).err;
  EXPECT_EQ(ddl.ToString(),
            "transaction rolled back by the server: the statement ended the "
            "transaction: the server has none open after it");
  EXPECT_EQ(d.Run(marker, true, nullptr).err, ddl);
  EXPECT_EQ(scratch_->Value("SELECT COUNT(*) FROM pair"), "2");
}

// A statement the server interrupted (KILL QUERY) is undone alone: the
// transaction goes on and commits the rest.
TEST_F(DbTest, AFailedStatementThatLeftTheTransactionOpenChangesNothing) {
  scratch_->Exec("CREATE TABLE pair (id INT PRIMARY KEY, v INT)");
  auto [tx, err] = db_.Begin();
  ASSERT_FALSE(err);
  // Read before the sleep starts, as the connection is busy from then on and the killer thread
  // needs the id.
  const std::string id = RunText(tx, "SELECT CONNECTION_ID()");
  const auto insert = [&tx](int row) {
    return tx
        .Run(Statement{"INSERT INTO pair VALUES (?, 0)", {std::int64_t{row}}},
             true, nullptr)
        .err;
  };
  ASSERT_FALSE(insert(1));
  std::thread killer([&] {
    // The kill must land while the sleep is running: sent earlier, it would find no such statement
    // to interrupt, and the sleep could run its full 30 seconds.
    while (scratch_->Value("SELECT COUNT(*) FROM information_schema."
                           "PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP%' AND "
                           "ID = " +
                           id) != "1") {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    scratch_->Exec("KILL QUERY " + id);
  });
  Error killed = tx.Run(Statement{"SELECT SLEEP(30)", {}}, false, nullptr).err;
  killer.join();
  EXPECT_EQ(killed.ToString(),
            "Error 1317 (70100): Query execution was interrupted");
  EXPECT_EQ(killed.db_code(), 1317u);
  EXPECT_FALSE(killed.IsTransactionEnded());
  EXPECT_FALSE(insert(2));
  // Nothing reached the table on its own: both rows wait for the commit.
  EXPECT_EQ(scratch_->Value("SELECT COUNT(*) FROM pair"), "0");
  ASSERT_FALSE(tx.Commit());
  EXPECT_EQ(scratch_->Value("SELECT COUNT(*) FROM pair"), "2");

  // A failure the server reports before running anything leaves it open
  // too.
  auto [tx2, err2] = db_.Begin();
  ASSERT_FALSE(err2);
  // Row 1 was committed above, so this breaks the primary key. Just this statement is undone, and
  // row 3 still goes in, which makes three rows after the commit.
  Error dup =
      tx2.Run(Statement{"INSERT INTO pair VALUES (1, 0)", {}}, true, nullptr)
          .err;
  EXPECT_EQ(dup.db_code(), 1062u);
  EXPECT_FALSE(dup.IsTransactionEnded());
  ASSERT_FALSE(
      tx2.Run(Statement{"INSERT INTO pair VALUES (3, 0)", {}}, true, nullptr)
          .err);
  ASSERT_FALSE(tx2.Commit());
  EXPECT_EQ(scratch_->Value("SELECT COUNT(*) FROM pair"), "3");
}

TEST_F(DbTest, IdleLimitZeroOpensAConnectionPerStatement) {
  // Lowering the limit also closes connections that are idle already, so the idle count is 0 at
  // once.
  pool().SetMaxIdleConns(0);
  EXPECT_EQ(pool().GetStats().idle, 0);
  std::int64_t opened = pool().GetStats().opened;
  std::string a = RunText(db_, "SELECT CONNECTION_ID()");
  std::string b = RunText(db_, "SELECT CONNECTION_ID()");
  EXPECT_NE(a, b);
  EXPECT_EQ(pool().GetStats().opened, opened + 2);
  // With no idle place to return to, each connection was closed after its statement.
  EXPECT_EQ(pool().GetStats().open, 0);
}

TEST_F(DbTest, IdleLimitIsCappedByTheOpenLimit) {
  pool().SetMaxIdleConns(20);
  pool().SetMaxOpenConns(5);
  EXPECT_EQ(pool().GetStats().max_idle, 5);
  // Five leases are held together so that five connections really get opened; taken one after
  // another, they could all reuse the same one.
  std::vector<Lease> leases;
  for (int i = 0; i < 5; ++i) {
    auto [lease, err] = pool().Acquire(Context());
    ASSERT_FALSE(err);
    leases.push_back(std::move(lease));
  }
  leases.clear();
  EXPECT_EQ(pool().GetStats().idle, 5);
  // Raising the open limit later keeps the lowered idle limit.
  pool().SetMaxOpenConns(0);
  EXPECT_EQ(pool().GetStats().max_idle, 5);
  EXPECT_EQ(pool().GetStats().max_open, 0);
}

TEST_F(DbTest, AtTheOpenLimitAStatementWaitsForAConnection) {
  pool().SetMaxOpenConns(2);
  auto [a, err_a] = pool().Acquire(Context());
  auto [b, err_b] = pool().Acquire(Context());
  ASSERT_FALSE(err_a || err_b);
  std::string third;
  std::thread waiter([&] { third = RunText(db_, "SELECT 3"); });
  // wait_count rises once the other thread is queued for a connection. Checking third before that
  // would prove nothing, as its statement might not have started.
  while (pool().GetStats().wait_count == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(third, "");
  a.Release();
  waiter.join();
  EXPECT_EQ(third, "3");
  // The waiter got the connection that a gave back, and no third one was opened.
  EXPECT_EQ(pool().GetStats().open, 2);

  // A context that ends stops the wait.
  auto [c, err_c] = pool().Acquire(Context());
  ASSERT_FALSE(err_c);
  auto [ctx, cancel] = Context().WithCancel();
  cancel();
  EXPECT_EQ(db_.WithContext(ctx)
                .Run(Statement{"SELECT 1", {}}, false, nullptr)
                .err.ToString(),
            "context canceled");
  Context expired = Context().WithDeadline(Context::Clock::now());
  EXPECT_EQ(pool().Acquire(expired).second.ToString(),
            "context deadline exceeded");
}

TEST_F(DbTest, TheStatementCacheKeepsTheMostRecentlyUsed) {
  // The cache has room for two statements. The counting query is prepared as well and takes one of
  // the places, so just one is left for the SELECTs.
  auto [conn, open_err] = Connection::Open(scratch_->Description(), 2);
  ASSERT_FALSE(open_err);
  const std::string prepares =
      "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE "
      "VARIABLE_NAME = 'COM_STMT_PREPARE'";
  auto run = [&](const std::string& sql) {
    std::string text;
    RowSink sink = [&text](const std::vector<std::string>&,
                           std::vector<Value>& values) {
      return FromValue(values[0], text);
    };
    ExecResult result;
    EXPECT_FALSE(conn->Execute(sql, {}, &sink, result));
    return text;
  };
  // Taken after the counting query was itself prepared, so the differences below count the SELECTs
  // alone. The status is per session, which leaves out the other connections.
  int base = std::stoi(run(prepares));
  auto prepared = [&] { return std::stoi(run(prepares)) - base; };
  run("SELECT 1");
  run("SELECT 1");
  EXPECT_EQ(prepared(), 1);
  run("SELECT 2");  // pushes out SELECT 1, the least recently used
  EXPECT_EQ(prepared(), 2);
  // Prepared again, since SELECT 2 took its place. The counting query stayed cached throughout
  // because each count used it anew.
  run("SELECT 1");
  EXPECT_EQ(prepared(), 3);
  EXPECT_EQ(run("SELECT 1"), "1");
  EXPECT_EQ(prepared(), 3);
}

// The pool against a clock the test moves.
class PoolClockTest : public DbTest {
 protected:
  void SetUp() override {
    // A failed SetUp of the base returns to here only: stop before the
    // scratch database it did not make is used.
    ASSERT_NO_FATAL_FAILURE(DbTest::SetUp());
    // The clock function reads now_ on every call, so moving now_ ages the connections without any
    // sleeping. It captures the fixture, and clock_pool_ is declared after now_ so that the pool
    // is destroyed first.
    clock_pool_ = std::make_unique<Pool>(
        [d = scratch_->Description()] { return Connection::Open(d, 0); },
        [this] { return now_; });
  }

  // The lease ends on return, so the connection is back in the pool before the next call. Two
  // equal ids therefore mean that it was reused; 0 stands for a failed lease.
  unsigned long LeaseId() {
    auto [lease, err] = clock_pool_->Acquire(Context());
    EXPECT_FALSE(err);
    return lease ? lease->id() : 0;
  }

  Pool::Clock::time_point now_ = Pool::Clock::now();
  std::unique_ptr<Pool> clock_pool_;
};

TEST_F(PoolClockTest, LifetimeRetiresConnectionsByAge) {
  clock_pool_->SetConnMaxLifetime(std::chrono::hours(1));
  unsigned long first = LeaseId();
  now_ += std::chrono::minutes(59);
  EXPECT_EQ(LeaseId(), first);
  // 59 + 2 = 61 minutes since it was opened, which is over the hour. The use at 59 minutes did not
  // make the connection any younger.
  now_ += std::chrono::minutes(2);
  EXPECT_NE(LeaseId(), first);
  EXPECT_EQ(clock_pool_->GetStats().opened, 2);
}

TEST_F(PoolClockTest, IdleTimeClosesIdleConnections) {
  clock_pool_->SetConnMaxIdleTime(std::chrono::minutes(10));
  unsigned long first = LeaseId();
  now_ += std::chrono::minutes(9);
  clock_pool_->CloseExpired();
  EXPECT_EQ(clock_pool_->GetStats().idle, 1);
  EXPECT_EQ(LeaseId(), first);  // used again, so idle anew from now
  // Twenty minutes have passed in all, but what counts is the 11 since the last use, one more than
  // the limit of 10.
  now_ += std::chrono::minutes(11);
  clock_pool_->CloseExpired();
  EXPECT_EQ(clock_pool_->GetStats().idle, 0);
  EXPECT_EQ(clock_pool_->GetStats().open, 0);
}

TEST_F(PoolClockTest, ZeroLimitsRetireNothing) {
  clock_pool_->SetConnMaxLifetime(std::chrono::nanoseconds(0));
  clock_pool_->SetConnMaxIdleTime(std::chrono::nanoseconds(0));
  unsigned long first = LeaseId();
  // Zero means no limit and not "expire at once": after a year the same connection is still lent
  // out.
  now_ += std::chrono::hours(24 * 365);
  clock_pool_->CloseExpired();
  EXPECT_EQ(LeaseId(), first);
}

// What the pool's cleaner meets on its own thread (here a clock that
// throws, as an allocation may when memory is short) is logged, and the
// cleaner goes on with its next round instead of ending the process.
TEST_F(DbTest, ThePoolsCleanerSurvivesWhatItThrows) {
  std::atomic<bool> throwing{true};
  std::atomic<int> thrown{0};
  const std::thread::id test_thread = std::this_thread::get_id();
  Pool pool([d = scratch_->Description()] { return Connection::Open(d, 0); },
            [&] {
              if (throwing && std::this_thread::get_id() != test_thread) {
                ++thrown;
                throw std::bad_alloc();
              }
              return Pool::Clock::now();
            });
  test_support::StderrCapture err;
  // The cleaner looks once a second.
  pool.SetConnMaxIdleTime(std::chrono::seconds(1));
  {
    auto [lease, lease_err] = pool.Acquire(Context());
    ASSERT_FALSE(lease_err) << lease_err.ToString();
  }
  ASSERT_EQ(pool.GetStats().idle, 1);
  auto wait_until = [](const std::function<bool()>& done) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  };
  ASSERT_TRUE(wait_until([&] { return thrown > 0; }));
  throwing = false;
  // Its next round closes the connection, idle for over a second by then.
  EXPECT_TRUE(wait_until([&] { return pool.GetStats().idle == 0; }));
  EXPECT_THAT(
      err.Lines(),
      ::testing::Contains("closing the database pool's expired connections: "
                          "std::bad_alloc"));
}

}  // namespace
}  // namespace platform::orm
