#include "platform/orm/db.hpp"

#include <charconv>
#include <mutex>

namespace platform::orm {

// The process-wide state of an opened database.
struct DB::Shared {
  std::unique_ptr<Pool> pool;
  Config config;
  Dialect dialect;
  std::string database;
};

// A connection that one caller keeps for a series of statements: a held
// handle's, or a transaction's.
//
// Thread-safe: its statements are serialised under mu.
struct DB::Held {
  Held(std::shared_ptr<const Shared> s, Lease l)
      : shared(std::move(s)), lease(std::move(l)) {}

  // Declared first so that it outlives the lease, which points at its pool.
  std::shared_ptr<const Shared> shared;
  std::mutex mu;
  Lease lease;         // empty once released
  bool in_tx = false;  // a transaction is open on it
};

// An open transaction on a held connection until commit or rollback. One
// that is dropped while still open is rolled back. A transaction begun on
// a plain handle has its connection to itself and gives it back when it
// ends; one begun on a held handle leaves the connection with that handle.
struct DB::Tx {
  Tx(std::shared_ptr<Held> c, bool owns)
      : conn(std::move(c)), owns_conn(owns) {}
  ~Tx();
  Error End(std::string_view statement);
  // After each statement: whether the server still has the transaction
  // open. When it has ended it, `err` becomes the failure that every later
  // statement and the commit give.
  void CheckOpen(Connection& conn, Error& err);

  std::shared_ptr<Held> conn;
  const bool owns_conn;
  bool done = false;  // under conn->mu
  // Set once the server has ended the transaction: the failure that ended
  // it, wrapped. Under conn->mu.
  Error ended;
};

namespace {

// The failure of any statement on a transaction that has ended.
constexpr std::string_view kTxDone =
    "transaction has already been committed or rolled back";
// What every statement of a transaction that the server has ended fails
// with, before the failure that ended it.
constexpr std::string_view kEndedByServer =
    "transaction rolled back by the server";
// The failure of any statement on a held connection that was given back.
constexpr std::string_view kReleased = "the held connection has been released";

const Dialect kNoDialect;

Error NotOpen() { return Error("database is not open"); }

// Asks the server for its version and pings it, on one connection.
std::pair<Dialect, Error> Greet(Pool& pool) {
  auto [lease, err] = pool.Acquire(Context());
  if (err) return {Dialect(), err};
  auto [version, version_err] = lease->QueryText("SELECT VERSION()");
  if (version_err) return {Dialect(), version_err};
  if (Error ping_err = lease->Ping()) return {Dialect(), ping_err};
  return {DialectOf(version), {}};
}

}  // namespace

Dialect DialectOf(std::string_view server_version) {
  Dialect d;
  d.server_version = server_version;
  d.mariadb = server_version.find("MariaDB") != std::string_view::npos;
  const char* p = server_version.data();
  const char* end = p + server_version.size();
  auto r = std::from_chars(p, end, d.major);
  if (r.ec == std::errc() && r.ptr != end && *r.ptr == '.') {
    std::from_chars(r.ptr + 1, end, d.minor);
  }
  d.returning = d.mariadb && (d.major > 10 || (d.major == 10 && d.minor >= 5));
  return d;
}

std::pair<DB, Error> Open(Description description, Config config,
                          std::source_location caller) {
  DB db;
  db.logger_ = config.logger;
  db.session_.skip_default_transaction = config.skip_default_transaction;
  auto shared = std::make_shared<DB::Shared>();
  auto fail = [&](Error err) {
    if (db.logger_) {
      db.logger_->Error(
          caller, "failed to initialize database, got error " + err.ToString());
    }
    return std::pair<DB, Error>(db, err);
  };

  if (Error err = CheckDescription(description)) {
    shared->config = std::move(config);
    db.shared_ = shared;
    return fail(err);
  }
  shared->database = description.database;
  size_t cache_size = config.statement_cache_size;
  shared->pool =
      std::make_unique<Pool>([d = std::move(description), cache_size] {
        return Connection::Open(d, cache_size);
      });
  shared->config = std::move(config);
  auto [dialect, err] = Greet(*shared->pool);
  shared->dialect = dialect;
  db.shared_ = shared;
  if (err) return fail(err);
  return {db, {}};
}

bool DB::IsOpen() const { return shared_ && shared_->pool; }

std::pair<Pool*, Error> DB::ConnPool() const {
  if (!IsOpen()) return {nullptr, NotOpen()};
  return {shared_->pool.get(), {}};
}

const Dialect& DB::dialect() const {
  return shared_ ? shared_->dialect : kNoDialect;
}

const std::string& DB::database() const {
  static const std::string kNone;
  return shared_ ? shared_->database : kNone;
}

bool DB::UseReturning() const {
  return shared_ && shared_->dialect.returning &&
         !shared_->config.disable_returning;
}

DB DB::WithContext(Context ctx) const {
  DB derived = *this;
  derived.ctx_ = std::move(ctx);
  return derived;
}

DB DB::WithLogLevel(LogLevel level) const {
  DB derived = *this;
  if (logger_) {
    derived.logger_ =
        std::make_shared<const TraceLogger>(logger_->WithLevel(level));
  } else {
    TraceSettings settings;
    settings.level = level;
    derived.logger_ = std::make_shared<const TraceLogger>(settings);
  }
  return derived;
}

DB DB::WithLines(log::Lines* lines) const {
  DB derived = *this;
  if (logger_) {
    derived.logger_ =
        std::make_shared<const TraceLogger>(logger_->WithLines(lines));
  }
  return derived;
}

DB DB::WithSession(SessionSettings session) const {
  DB derived = *this;
  derived.session_ = session;
  return derived;
}

DateTime DB::Now() const {
  if (shared_ && shared_->config.now) return shared_->config.now();
  return DateTime::Now();
}

std::pair<DB, Error> DB::Hold() const {
  if (tx_ || held_) {
    return {*this,
            Error("invalid hold: this handle already holds a connection")};
  }
  if (!IsOpen()) return {*this, NotOpen()};
  auto [lease, err] = shared_->pool->Acquire(ctx_);
  if (err) return {*this, err};
  DB derived = *this;
  derived.held_ = std::make_shared<Held>(shared_, std::move(lease));
  return {derived, {}};
}

std::uint64_t DB::ConnectionId() const {
  const std::shared_ptr<Held>& held = tx_ ? tx_->conn : held_;
  if (!held) return 0;
  std::lock_guard lock(held->mu);
  return held->lease ? held->lease->id() : 0;
}

void DB::Release() const {
  if (!held_) return;
  std::lock_guard lock(held_->mu);
  if (!held_->lease) return;
  if (held_->in_tx) {
    // Released with a transaction still open: it must not go back to the
    // pool with the connection.
    held_->in_tx = false;
    (void)held_->lease->Query("ROLLBACK");
  }
  held_->lease.Release();
}

void DB::Discard() const noexcept {
  if (!held_) return;
  std::lock_guard lock(held_->mu);
  if (!held_->lease) return;
  held_->in_tx = false;  // the server rolls it back as the connection goes
  held_->lease->Abandon();
  held_->lease.Release();
}

std::pair<DB, Error> DB::Begin() const {
  if (tx_) {
    return {*this,
            Error("invalid transaction: this handle is in a transaction")};
  }
  if (!IsOpen()) return {*this, NotOpen()};
  if (held_) {
    std::lock_guard lock(held_->mu);
    if (!held_->lease) return {*this, Error(std::string(kReleased))};
    if (held_->in_tx) {
      return {*this, Error("invalid transaction: the held connection is "
                           "already in one")};
    }
    if (Error err = held_->lease->Query("START TRANSACTION")) {
      return {*this, err};
    }
    held_->in_tx = true;
    DB derived = *this;
    derived.tx_ = std::make_shared<Tx>(held_, false);
    return {derived, {}};
  }
  for (int attempt = 0;; ++attempt) {
    auto [lease, err] = shared_->pool->Acquire(ctx_, attempt > 0);
    if (err) return {*this, err};
    err = lease->Query("START TRANSACTION");
    if (err && lease->broken() && attempt == 0) continue;
    if (err) return {*this, err};
    auto conn = std::make_shared<Held>(shared_, std::move(lease));
    conn->in_tx = true;
    DB derived = *this;
    derived.tx_ = std::make_shared<Tx>(std::move(conn), true);
    return {derived, {}};
  }
}

Error DB::Tx::End(std::string_view statement) {
  std::lock_guard lock(conn->mu);
  if (done) return Error(std::string(kTxDone));
  done = true;
  if (!conn->lease) return Error(std::string(kReleased));
  conn->in_tx = false;
  if (ended) {
    // Nothing is open on the server any more: a commit would commit
    // nothing and answer OK, a rollback has nothing to undo.
    if (owns_conn) conn->lease.Release();
    return statement == "COMMIT" ? ended : Error();
  }
  Error err = conn->lease->Query(statement);
  if (err && statement == "COMMIT" && !conn->lease->broken()) {
    // A commit the server refused may leave the transaction open there;
    // it must not reach whoever uses the connection next.
    (void)conn->lease->Query("ROLLBACK");
  }
  if (owns_conn) conn->lease.Release();
  return err;
}

void DB::Tx::CheckOpen(Connection& conn, Error& err) {
  if (conn.broken()) {
    // The server rolls back what a lost connection left open.
    ended = Error::TransactionEnded(std::string(kEndedByServer), err);
    err = ended;
    return;
  }
  auto [open, ask_err] = conn.InTransaction(static_cast<bool>(err));
  if (open && !ask_err) return;  // a failed statement changes nothing here
  Error cause = err;
  if (!cause) {
    // A statement that commits by itself (DDL) ends the transaction too.
    cause = ask_err ? ask_err
                    : Error(
                          "the statement ended the transaction: the server "
                          "has none open after it");
  }
  ended = Error::TransactionEnded(std::string(kEndedByServer), cause);
  err = ended;
}

DB::Tx::~Tx() {
  std::lock_guard lock(conn->mu);
  if (!done && !ended && conn->lease && conn->in_tx) {
    conn->in_tx = false;
    // Nobody is left to hear of a failed rollback; the server rolls back
    // anyway when the connection closes.
    (void)conn->lease->Query("ROLLBACK");
  }
}

Error DB::Commit() const {
  if (!tx_) return Error("invalid transaction: this handle is not in one");
  return tx_->End("COMMIT");
}

Error DB::Rollback() const {
  if (!tx_) return Error("invalid transaction: this handle is not in one");
  return tx_->End("ROLLBACK");
}

void DB::RunOnHeld(Held& held, const Statement& statement, bool write,
                   const RowSink* sink, RunOutcome& out) const {
  std::lock_guard lock(held.mu);
  if (tx_ && tx_->done) {
    out.err = Error(std::string(kTxDone));
    return;
  }
  if (tx_ && tx_->ended) {
    // Sent now, the statement would run outside any transaction and
    // commit on its own.
    out.err = tx_->ended;
    return;
  }
  if (!held.lease) {
    out.err = Error(std::string(kReleased));
    return;
  }
  if (!tx_ && held.in_tx) {
    // It would run inside (or, as a write, commit) a transaction that
    // another handle owns.
    out.err = Error(
        "invalid statement: the held connection is in a transaction; use "
        "the transaction's handle");
    return;
  }
  Connection& conn = *held.lease;
  // Outside a transaction a write gets one of its own, as on a plain
  // handle; a lost connection is not retried: what the server kept for
  // this connection went with it.
  const bool own_tx = !tx_ && write && !session_.skip_default_transaction;
  if (own_tx && (out.err = conn.Query("START TRANSACTION"))) return;
  out.err = conn.Execute(statement.sql, statement.params, sink, out.result);
  if (tx_) {
    tx_->CheckOpen(conn, out.err);
    return;
  }
  if (!own_tx) return;
  if (out.err) {
    if (!conn.broken()) (void)conn.Query("ROLLBACK");  // report the statement's
    return;
  }
  out.err = conn.Query("COMMIT");
}

RunOutcome DB::Run(const Statement& statement, bool write,
                   const RowSink* sink) const {
  auto start = std::chrono::steady_clock::now();
  RunOutcome out;
  auto finish = [&] {
    out.elapsed = std::chrono::steady_clock::now() - start;
    return out;
  };
  if (!IsOpen()) {
    out.err = NotOpen();
    return finish();
  }
  if ((out.err = ctx_.Err())) return finish();

  if (tx_ || held_) {
    RunOnHeld(tx_ ? *tx_->conn : *held_, statement, write, sink, out);
    return finish();
  }

  RunPooled(statement, write, sink, out);
  return finish();
}

void DB::RunPooled(const Statement& statement, bool write, const RowSink* sink,
                   RunOutcome& out) const {
  const bool own_tx = write && !session_.skip_default_transaction;
  // Counts what reached the caller, which a retry could not take back.
  std::int64_t delivered = 0;
  RowSink counting;
  if (sink) {
    counting = [&](const std::vector<std::string>& columns,
                   std::vector<Value>& values) {
      ++delivered;
      return (*sink)(columns, values);
    };
  }
  for (int attempt = 0;; ++attempt) {
    auto [lease, err] = shared_->pool->Acquire(ctx_, attempt > 0);
    if (err) {
      out.err = err;
      return;
    }
    // Whether the statement may have changed data for good.
    bool maybe_applied = false;
    if (own_tx) err = lease->Query("START TRANSACTION");
    if (!err) {
      err = lease->Execute(statement.sql, statement.params,
                           sink ? &counting : nullptr, out.result);
      maybe_applied = write && !own_tx;
    }
    if (own_tx && err && !lease->broken()) {
      // The statement's own failure is the one to report.
      (void)lease->Query("ROLLBACK");
    } else if (own_tx && !err) {
      err = lease->Query("COMMIT");
      maybe_applied = true;  // a lost commit may still have committed
    }
    bool retry = err && lease->broken() && attempt == 0 && !maybe_applied &&
                 delivered == 0;
    lease.Release();
    if (!retry) {
      out.err = err;
      return;
    }
    out.result = ExecResult{};
  }
}

void DB::Trace(const std::source_location& caller,
               std::chrono::nanoseconds elapsed, const Statement& statement,
               std::optional<std::int64_t> rows, const Error& err) const {
  if (!logger_) return;
  logger_->Trace(caller, elapsed, statement.sql, statement.params, rows, err);
}

}  // namespace platform::orm
