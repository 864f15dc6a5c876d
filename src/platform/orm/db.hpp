#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/orm/connection.hpp"
#include "platform/orm/context.hpp"
#include "platform/orm/description.hpp"
#include "platform/orm/pool.hpp"
#include "platform/orm/trace_log.hpp"
#include "platform/orm/value.hpp"

namespace platform::orm {

// How the database is opened. Everything but the logger has a default
// that the service keeps.
struct Config {
  // The SQL trace log; null prints nothing.
  std::shared_ptr<const TraceLogger> logger;
  // The time of automatic time stamps; null: the local time rounded to the
  // millisecond.
  std::function<DateTime()> now;
  // Whether writes on a plain handle skip the transaction of their own.
  bool skip_default_transaction = false;
  // Whether inserts read the new id from the last-insert id even where the
  // server could answer INSERT ... RETURNING.
  bool disable_returning = false;
  // Prepared statements kept per connection for reuse (0: none; each
  // statement is prepared, executed and closed).
  size_t statement_cache_size = 0;
};

// What the server's version tells the statement builder.
struct Dialect {
  std::string server_version;  // as SELECT VERSION() gives it
  bool mariadb = false;
  int major = 0;
  int minor = 0;
  // INSERT ... RETURNING: MariaDB 10.5 and later.
  bool returning = false;
};
Dialect DialectOf(std::string_view server_version);

// A statement with its parameter values.
struct Statement {
  std::string sql;
  std::vector<Value> params;
};

// What running one statement gave.
struct RunOutcome {
  ExecResult result;
  Error err;
  std::chrono::nanoseconds elapsed{0};
};

// Settings that a handle derived by Session changes.
struct SessionSettings {
  bool skip_default_transaction = false;
  bool allow_global_update = false;  // updates and deletes without WHERE
  friend bool operator==(const SessionSettings&,
                         const SessionSettings&) = default;
};

// A database handle over the connection pool: a plain handle takes a
// connection for each statement; a transaction's handle (from Begin) runs
// every statement on the transaction's connection. Handles are small
// values: copies and derived handles (WithContext, WithLogLevel) share the
// pool, and copies of a transaction's handle share the transaction.
//
// Thread-safe: a plain handle may be used by any number of threads at
// once. A transaction serialises its statements on its own mutex; it is
// meant for one store operation at a time.
class DB {
 public:
  // An empty handle: every statement fails with "database is not open".
  DB() = default;

  // Opens the pool for the connections that `description` describes, asks
  // the server for its version (SELECT VERSION()) and pings it. On failure
  // the trace log prints "failed to initialize database, got error %v" at
  // `caller`, and the failure comes back together with the handle.
  friend std::pair<DB, Error> Open(Description description, Config config,
                                   std::source_location caller);

  bool IsOpen() const;
  // The pool under the handle, to set its limits.
  std::pair<Pool*, Error> ConnPool() const;
  const Dialect& dialect() const;
  // The database the description names ("" for none).
  const std::string& database() const;
  // Whether inserts end in RETURNING: the server can, and the
  // configuration does not turn it off.
  bool UseReturning() const;

  DB WithContext(Context ctx) const;
  const Context& context() const { return ctx_; }
  DB WithLogLevel(LogLevel level) const;
  // The same handle, its statements' trace entries held in `lines` (which
  // must outlive the handle and its copies) instead of written at once.
  DB WithLines(log::Lines* lines) const;
  DB WithSession(SessionSettings session) const;
  const SessionSettings& session() const { return session_; }
  // The current time for automatic time stamps.
  DateTime Now() const;

  // Takes one connection from the pool for this caller alone: the handle
  // returned runs every statement on it (a write outside a transaction
  // still gets a transaction of its own), and Begin on it starts the
  // transaction on the same connection. What the server keeps per
  // connection (advisory locks, session variables) therefore lasts from
  // one statement to the next. The connection goes back to the pool on
  // Release, or when the last copy of the handle goes. Refused on a handle
  // that already holds one or is in a transaction.
  std::pair<DB, Error> Hold() const;
  // Gives a held connection back now; statements on the handle then fail.
  // A transaction still open on it is rolled back. Nothing on other
  // handles.
  void Release() const;
  // Closes a held connection instead of giving it back: what the server
  // keeps for it (a lock that could not be released, a transaction) ends
  // with it. Statements on the handle then fail.
  void Discard() const noexcept;
  bool Holding() const { return held_ != nullptr; }
  // The server's id of the connection the handle holds (its own or its
  // transaction's); 0 when it holds none. Known without asking the server.
  std::uint64_t ConnectionId() const;

  // Begins a transaction; the handle returned runs every statement in it.
  // Refused on a handle that is already in a transaction.
  std::pair<DB, Error> Begin() const;
  Error Commit() const;
  Error Rollback() const;
  bool InTransaction() const { return tx_ != nullptr; }

  // Runs one statement. A write on a plain handle runs in a transaction of
  // its own (begin, statement, commit; rollback on failure) unless the
  // session skips it; on a transaction's handle it joins the transaction.
  // A statement on a plain handle whose connection turns out to be lost is
  // tried once more on a new connection, as long as it cannot have changed
  // anything yet; inside a transaction the failure is returned.
  RunOutcome Run(const Statement& statement, bool write,
                 const RowSink* sink) const;

  // Writes one statement to the trace log (nothing without a logger).
  void Trace(const std::source_location& caller,
             std::chrono::nanoseconds elapsed, const Statement& statement,
             std::optional<std::int64_t> rows, const Error& err) const;
  const TraceLogger* logger() const { return logger_.get(); }

  // The same pool, transaction, context, logger and session.
  friend bool operator==(const DB&, const DB&) = default;

 private:
  // The state behind a handle, defined in db.cpp: the opened database, a
  // connection held for a series of statements, and an open transaction.
  struct Shared;
  struct Held;
  struct Tx;

  // Runs a statement on a connection the handle holds (its own or its
  // transaction's), under that connection's mutex.
  void RunOnHeld(Held& held, const Statement& statement, bool write,
                 const RowSink* sink, RunOutcome& out) const;
  // Runs a statement on a connection of the pool, a write in a transaction
  // of its own unless the session says otherwise; one that a lost
  // connection failed before it could change anything or deliver a row is
  // run once more on a fresh one.
  void RunPooled(const Statement& statement, bool write, const RowSink* sink,
                 RunOutcome& out) const;

  std::shared_ptr<const Shared> shared_;
  std::shared_ptr<Held> held_;
  std::shared_ptr<Tx> tx_;
  Context ctx_;
  std::shared_ptr<const TraceLogger> logger_;
  SessionSettings session_;
};

std::pair<DB, Error> Open(
    Description description, Config config,
    std::source_location caller = std::source_location::current());

}  // namespace platform::orm
