#pragma once

#include <mysql.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/orm/description.hpp"
#include "platform/orm/value.hpp"

namespace platform::orm {

// Receives the rows of a result one by one: the column names, then the
// values of the row (which the sink may move from).
using RowSink = std::function<Error(const std::vector<std::string>& columns,
                                    std::vector<Value>& values)>;

// What one statement did.
struct ExecResult {
  std::int64_t affected_rows = 0;  // rows changed by a write
  std::uint64_t insert_id = 0;     // the first id a plain INSERT assigned
  std::int64_t rows_read = 0;      // rows of the result, if it had one
  bool has_result = false;         // whether the statement returned rows
};

struct MysqlCloser {
  void operator()(MYSQL* mysql) const { mysql_close(mysql); }
};
struct StatementCloser {
  void operator()(MYSQL_STMT* stmt) const { mysql_stmt_close(stmt); }
};
using MysqlHandle = std::unique_ptr<MYSQL, MysqlCloser>;
using StatementHandle = std::unique_ptr<MYSQL_STMT, StatementCloser>;

// One open connection to the server. Every statement with values is a
// prepared statement with bound parameters. With a statement cache, the
// last `cache_size` prepared statements stay prepared on the connection and
// are executed again without a new prepare.
//
// Not thread-safe: the pool hands a connection to one user at a time.
class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects over TCP as the description asks.
  static std::pair<std::unique_ptr<Connection>, Error> Open(
      const Description& description, size_t cache_size);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // A statement without parameters over the text protocol; any result is
  // read and dropped (START TRANSACTION, COMMIT, ROLLBACK).
  Error Query(std::string_view sql);
  // The first column of the first row of a statement without parameters.
  std::pair<std::string, Error> QueryText(std::string_view sql);
  Error Ping();

  // Prepares (or finds in the cache) and executes `sql` with `params`
  // bound to its placeholders. Rows of a result go to `sink`, or are
  // dropped when it is null.
  Error Execute(const std::string& sql, const std::vector<Value>& params,
                const RowSink* sink, ExecResult& result);

  // False when the server has closed the connection (or sent something
  // nobody asked for) while it sat idle. Costs one poll(2), no round trip.
  bool Alive() const;
  // Whether a failure showed that the connection is lost or unusable.
  bool broken() const { return broken_; }
  // The server's id of this connection (its thread id).
  unsigned long id() const;

  // Pool bookkeeping.
  Clock::time_point created_at;
  Clock::time_point idle_since;

 private:
  explicit Connection(MysqlHandle mysql, const Description& description,
                      size_t cache_size);

  Error Fail(std::string_view what = {});  // the connection's last error
  Error FailStatement(MYSQL_STMT* stmt);
  std::pair<StatementHandle, Error> Prepare(const std::string& sql);
  Error Run(MYSQL_STMT* stmt, const std::vector<Value>& params,
            const RowSink* sink, ExecResult& result);
  Error ReadRows(MYSQL_STMT* stmt, const RowSink* sink, ExecResult& result);

  MysqlHandle mysql_;
  bool local_time_;
  bool parse_time_;
  bool broken_ = false;
  unsigned last_errno_ = 0;  // of the last failure

  // The statement cache: most recently used first.
  size_t cache_size_;
  std::list<std::pair<std::string, StatementHandle>> cache_;
  std::unordered_map<std::string_view, decltype(cache_)::iterator> cache_index_;
};

}  // namespace platform::orm
