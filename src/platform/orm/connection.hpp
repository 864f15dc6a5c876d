#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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

// One open connection to the server. Every statement with values is a
// prepared statement with bound parameters. With a statement cache, the
// last `cache_size` prepared statements stay prepared on the connection and
// are executed again without a new prepare.
//
// Not thread-safe: the pool hands a connection to one user at a time.
class Connection {
 public:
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

  // Whether the server has a transaction open on this connection, as its
  // last reply said. With `ask` (after a failed statement, whose error
  // reply says nothing of it) the server is asked first, with a statement
  // that reads and changes nothing.
  std::pair<bool, Error> InTransaction(bool ask);

  // False when the server has closed the connection (or sent something
  // nobody asked for) while it sat idle. Costs one poll(2), no round trip.
  bool Alive() const;
  // Whether a failure showed that the connection is lost or unusable.
  bool broken() const;
  // Marks it unusable, so that the pool closes it rather than keep it: for
  // a connection whose state on the server its user could not clean up.
  void Abandon();
  // The server's id of this connection (its thread id).
  unsigned long id() const;

 private:
  // The client library's handles and the statement cache. Only
  // connection.cpp sees the client library's types.
  struct State;
  explicit Connection(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace platform::orm
