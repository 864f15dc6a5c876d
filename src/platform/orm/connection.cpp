/*
 * Runs SQL over one MySQL or MariaDB connection through the C client library, turning Value
 * parameters into bound buffers and result rows back into Values. Connection::Open sets the
 * options and connects; Execute then finds or prepares a statement, Run binds and executes it, and
 * ReadRows passes the rows to the caller's sink. Query and QueryText send plain text without
 * preparing it. Once connected, failures of the library go through Fail or FailStatement, which
 * mark the connection broken when the error means it cannot be used again.
 */
#include "platform/orm/connection.hpp"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>

namespace platform::orm {

namespace {

struct MysqlCloser {
  void operator()(MYSQL* mysql) const { mysql_close(mysql); }
};
// Closing also tells the server to free its side of the statement; Execute relies on that when the
// server's table of statements is full.
struct StatementCloser {
  void operator()(MYSQL_STMT* stmt) const { mysql_stmt_close(stmt); }
};
using MysqlHandle = std::unique_ptr<MYSQL, MysqlCloser>;
using StatementHandle = std::unique_ptr<MYSQL_STMT, StatementCloser>;

// The client library's global set-up is not thread-safe; do it once.
void InitLibrary() {
  // A thread that arrives during the first run waits for it, so none goes on to mysql_init with
  // the set-up half done.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Errors after which the connection cannot be used again.
bool IsConnectionLost(unsigned code) {
  switch (code) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    // The socket may still be open here, but client and server no longer agree on whose turn it
    // is.
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_SERVER_LOST_EXTENDED:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
      return true;
    // Errors about the statement itself, such as a duplicate key or a syntax error, leave the
    // connection usable.
    default:
      return false;
  }
}

// At least one second: zero would mean "wait for ever" to the library.
unsigned Seconds(std::chrono::seconds s) {
  // Negative counts become 1 as well; cast as they are, -1 would turn into a wait of over four
  // billion seconds.
  return s.count() < 1 ? 1u : static_cast<unsigned>(s.count());
}

// Code 1062 with state 23000 reads "Error 1062 (23000): Duplicate entry ..."; the code also
// travels as a number, so callers need not parse the text.
Error ServerError(unsigned code, const char* sqlstate, const char* message) {
  return Error::WithDbCode(
      code, fmt::format("Error {} ({}): {}", code, sqlstate, message));
}

// Everything a statement's parameters point at while it executes.
class ParamBinding {
 public:
  // Strings are bound where they lie, not copied, so `params` must outlive this object and stay
  // unchanged until the statement has executed.
  ParamBinding(const std::vector<Value>& params, bool local_time)
      : binds_(params.size()) {
    // Reserved up front: the binds point into these vectors.
    ints_.reserve(params.size());
    // A parameter adds at most one element to any of these vectors, so params.size() places are
    // enough for every mix of types and no push_back reallocates.
    doubles_.reserve(params.size());
    times_.reserve(params.size());
    flags_.reserve(params.size());
    lengths_.reserve(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      Bind(binds_[i], params[i], local_time);
    }
  }
  MYSQL_BIND* data() { return binds_.data(); }

 private:
  void Bind(MYSQL_BIND& b, const Value& value, bool local_time) {
    std::memset(&b, 0, sizeof b);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            // The type alone says NULL, so no buffer is set.
            b.buffer_type = MYSQL_TYPE_NULL;
          } else if constexpr (std::is_same_v<T, bool>) {
            flags_.push_back(v ? 1 : 0);
            b.buffer_type = MYSQL_TYPE_TINY;
            b.buffer = &flags_.back();
          } else if constexpr (std::is_same_v<T, std::int64_t> ||
                               std::is_same_v<T, std::uint64_t>) {
            // Signed values keep their 64 bits: -1 is stored as 2^64-1, and is_unsigned being
            // false makes the server read it as -1 again.
            ints_.push_back(static_cast<unsigned long long>(v));
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &ints_.back();
            b.is_unsigned = std::is_same_v<T, std::uint64_t>;
          } else if constexpr (std::is_same_v<T, double>) {
            doubles_.push_back(v);
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &doubles_.back();
          } else if constexpr (std::is_same_v<T, std::string>) {
            // The length goes along explicitly, so a string with zero bytes inside arrives whole.
            lengths_.push_back(v.size());
            b.buffer_type = MYSQL_TYPE_STRING;
            // The cast only satisfies the library's type, which serves input and output alike;
            // parameter buffers are only read.
            b.buffer = const_cast<char*>(v.data());
            b.buffer_length = v.size();
            b.length = &lengths_.back();
          } else {
            // The remaining alternative is a point in time. DATETIME carries no zone, so the
            // fields must be written by the same local_time rule that ResultBuffers::Get uses to
            // read them, or times would shift on the way back.
            LocalDateTime f = local_time ? ToLocal(v) : ToUtc(v);
            MYSQL_TIME& t = times_.emplace_back();
            std::memset(&t, 0, sizeof t);
            t.year = f.year;
            t.month = f.month;
            t.day = f.day;
            t.hour = f.hour;
            t.minute = f.minute;
            t.second = f.second;
            // The library counts second_part in microseconds: 250000 is a quarter of a second.
            t.second_part = f.microsecond;
            t.time_type = MYSQL_TIMESTAMP_DATETIME;
            b.buffer_type = MYSQL_TYPE_DATETIME;
            b.buffer = &t;
          }
        },
        value);
  }

  std::vector<MYSQL_BIND> binds_;
  std::vector<unsigned long long> ints_;
  std::vector<double> doubles_;
  std::vector<MYSQL_TIME> times_;
  std::vector<signed char> flags_;
  std::vector<unsigned long> lengths_;
};

// How one result column is read.
enum class ColumnKind { kSigned, kUnsigned, kDouble, kDateTime, kText };

ColumnKind KindOf(const MYSQL_FIELD& field, bool parse_time) {
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      // Read as signed, an unsigned BIGINT of 2^64-1 would come out as -1.
      return (field.flags & UNSIGNED_FLAG) ? ColumnKind::kUnsigned
                                           : ColumnKind::kSigned;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return ColumnKind::kDouble;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      // As text, the library formats the date into the column's string buffer.
      return parse_time ? ColumnKind::kDateTime : ColumnKind::kText;
    default:  // text, blobs, decimals (exact as text), times, bits
      return ColumnKind::kText;
  }
}

// The buffers one result row is fetched into.
struct ResultBuffers {
  // The vectors run in parallel, one element per column, and the binds point into the others.
  // After Prepare none of them may be resized, and a copy's binds would still point at the
  // original.
  std::vector<MYSQL_BIND> binds;
  std::vector<ColumnKind> kinds;
  std::vector<unsigned long long> ints;
  std::vector<double> doubles;
  std::vector<MYSQL_TIME> times;
  std::vector<std::string> texts;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;

  // All vectors get their final size before the loop takes addresses in them. `fields` is read
  // only during the call, so the metadata may be freed straight after.
  void Prepare(const MYSQL_FIELD* fields, unsigned count, bool parse_time) {
    binds.assign(count, MYSQL_BIND{});
    kinds.resize(count);
    ints.assign(count, 0);
    doubles.assign(count, 0);
    times.assign(count, MYSQL_TIME{});
    texts.assign(count, std::string());
    lengths.assign(count, 0);
    nulls.assign(count, 0);
    for (unsigned i = 0; i < count; ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      // The library stores the value's full length here even when the buffer was too small;
      // ReadRows compares the two to find cut-off texts.
      b.length = &lengths[i];
      b.is_null = &nulls[i];
      kinds[i] = KindOf(fields[i], parse_time);
      switch (kinds[i]) {
        case ColumnKind::kSigned:
        case ColumnKind::kUnsigned:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          b.is_unsigned = kinds[i] == ColumnKind::kUnsigned;
          break;
        case ColumnKind::kDouble:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &doubles[i];
          break;
        case ColumnKind::kDateTime:
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &times[i];
          break;
        case ColumnKind::kText:
          // Most values fit; longer ones are fetched again in full.
          texts[i].resize(64);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = texts[i].data();
          b.buffer_length = texts[i].size();
          break;
      }
    }
  }

  // Converts one column of the row fetched last. Texts longer than their buffer must have been
  // fetched again before, since the length is trusted here.
  Value Get(unsigned i, bool local_time) const {
    // Checked first, because a NULL leaves the value buffer with what an earlier row put there.
    if (nulls[i]) return std::monostate();
    switch (kinds[i]) {
      case ColumnKind::kSigned:
        // Undoes the storage as unsigned: 2^64-1 becomes -1.
        return static_cast<std::int64_t>(ints[i]);
      case ColumnKind::kUnsigned:
        return static_cast<std::uint64_t>(ints[i]);
      case ColumnKind::kDouble:
        return doubles[i];
      case ColumnKind::kDateTime: {
        const MYSQL_TIME& t = times[i];
        LocalDateTime f{
            static_cast<int>(t.year),       static_cast<int>(t.month),
            static_cast<int>(t.day),        static_cast<int>(t.hour),
            static_cast<int>(t.minute),     static_cast<int>(t.second),
            static_cast<int>(t.second_part)};
        return local_time ? FromLocal(f) : FromUtc(f);
      }
      case ColumnKind::kText:
        break;
    }
    // The buffer is usually longer than the value: "abc" in 64 bytes has length 3, and only those
    // 3 are taken.
    return std::string(texts[i].data(), lengths[i]);
  }
};

}  // namespace

// What a connection keeps between calls. It has no lock, so calls on one connection must not
// overlap.
struct Connection::State {
  Error Fail();  // the connection's last error
  Error FailStatement(MYSQL_STMT* stmt);
  std::pair<StatementHandle, Error> Prepare(const std::string& sql);
  Error Run(MYSQL_STMT* stmt, const std::vector<Value>& params,
            const RowSink* sink, ExecResult& result);
  Error ReadRows(MYSQL_STMT* stmt, const RowSink* sink, ExecResult& result);

  // Declared first, so that it closes last: the statements of the cache
  // belong to it.
  MysqlHandle mysql;
  bool local_time = false;
  bool parse_time = false;
  // Set by a connection-lost error or by Abandon, and not cleared again: a broken connection stays
  // broken.
  bool broken = false;
  // Success does not reset it, so it means something only right after a failure, as where Execute
  // reads it.
  unsigned last_errno = 0;  // of the last failure

  // The statement cache: most recently used first.
  size_t cache_size = 0;
  // A list, because its nodes stay in place when others are moved or erased: the index keeps
  // iterators to them and views of their strings.
  std::list<std::pair<std::string, StatementHandle>> cache{};
  // The keys are views of the SQL held in `cache`, so an index entry must go before its list entry
  // does.
  std::unordered_map<std::string_view, decltype(cache)::iterator> cache_index{};
};

// Options are set before connecting, since they apply to the connect itself. The handle is owned
// from the start, so a failure on the way closes it.
std::pair<std::unique_ptr<Connection>, Error> Connection::Open(
    const Description& d, size_t cache_size) {
  InitLibrary();
  MysqlHandle mysql(mysql_init(nullptr));
  if (!mysql) return {nullptr, Error("mysql_init: out of memory")};
  // utf8mb4 is agreed in the handshake, so every statement of the
  // connection already uses it.
  if (!d.charset.empty()) {
    mysql_options(mysql.get(), MYSQL_SET_CHARSET_NAME, d.charset.c_str());
  }
  // Without this, the library would take "localhost" to mean the Unix socket and ignore the port.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(mysql.get(), MYSQL_OPT_PROTOCOL, &protocol);
  // The client library counts whole seconds. The connect time-out also
  // bounds the wait for the server's greeting.
  const unsigned connect_timeout = Seconds(d.connect_timeout);
  const unsigned read_timeout = Seconds(d.read_timeout);
  const unsigned write_timeout = Seconds(d.write_timeout);
  mysql_options(mysql.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_options(mysql.get(), MYSQL_OPT_READ_TIMEOUT, &read_timeout);
  mysql_options(mysql.get(), MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
  const char* host = d.host.empty() ? "localhost" : d.host.c_str();
  // With a null name the session starts without a default database.
  const char* database = d.database.empty() ? nullptr : d.database.c_str();
  if (!mysql_real_connect(mysql.get(), host, d.user.c_str(), d.password.c_str(),
                          database, static_cast<unsigned>(d.port), nullptr,
                          0)) {
    // The error is copied out of the handle before the return closes it.
    return {nullptr,
            ServerError(mysql_errno(mysql.get()), mysql_sqlstate(mysql.get()),
                        mysql_error(mysql.get()))};
  }
  std::unique_ptr<State> state(new State{.mysql = std::move(mysql),
                                         .local_time = d.local_time,
                                         .parse_time = d.parse_time,
                                         .cache_size = cache_size});
  return {std::unique_ptr<Connection>(new Connection(std::move(state))),
          Error()};
}

Connection::Connection(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

// Defined here, where State is complete, as deleting it requires.
Connection::~Connection() = default;

bool Connection::broken() const { return state_->broken; }

// Only sets the mark and closes nothing; from then on Alive answers false.
void Connection::Abandon() { state_->broken = true; }

// The server's own number for this connection, the same one that IS_USED_LOCK answers with.
unsigned long Connection::id() const {
  return mysql_thread_id(state_->mysql.get());
}

// Call it straight after the failing call: the next call on the handle may overwrite the error it
// reads.
Error Connection::State::Fail() {
  unsigned code = mysql_errno(mysql.get());
  last_errno = code;
  if (IsConnectionLost(code)) broken = true;
  return ServerError(code, mysql_sqlstate(mysql.get()),
                     mysql_error(mysql.get()));
}

// As Fail, for errors that the library keeps on the statement instead of the connection.
Error Connection::State::FailStatement(MYSQL_STMT* stmt) {
  unsigned code = mysql_stmt_errno(stmt);
  last_errno = code;
  if (IsConnectionLost(code)) broken = true;
  return ServerError(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

// Every result must be read to its end, or the next command would fail as out of sync.
Error Connection::Query(std::string_view sql) {
  MYSQL* mysql = state_->mysql.get();
  if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) {
    return state_->Fail();
  }
  // Drop whatever result the statement has.
  do {
    if (MYSQL_RES* res = mysql_store_result(mysql)) {
      mysql_free_result(res);
    } else if (mysql_field_count(mysql) != 0) {
      return state_->Fail();
    }
  } while (mysql_next_result(mysql) == 0);
  if (mysql_errno(mysql) != 0) return state_->Fail();
  return {};
}

std::pair<std::string, Error> Connection::QueryText(std::string_view sql) {
  MYSQL* mysql = state_->mysql.get();
  if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) {
    return {"", state_->Fail()};
  }
  MYSQL_RES* res = mysql_store_result(mysql);
  if (res == nullptr) return {"", state_->Fail()};
  std::string text;
  if (MYSQL_ROW row = mysql_fetch_row(res); row && row[0]) {
    text.assign(row[0], mysql_fetch_lengths(res)[0]);
  }
  mysql_free_result(res);
  return {text, {}};
}

Error Connection::Ping() {
  if (mysql_ping(state_->mysql.get()) != 0) return state_->Fail();
  return {};
}

std::pair<bool, Error> Connection::InTransaction(bool ask) {
  // An error reply carries no server status, so after a failure the
  // client's copy still tells what the reply before it said. A ping's reply
  // would not help: the server brings its flags up to date only when the
  // next statement starts. A statement that reads and changes nothing does.
  if (ask) {
    if (Error err = Query("DO 0")) return {false, err};
  }
  MYSQL* mysql = state_->mysql.get();
  unsigned status = 0;
  mariadb_get_infov(mysql, MARIADB_CONNECTION_SERVER_STATUS, &status);
  return {(status & SERVER_STATUS_IN_TRANS) != 0, {}};
}

bool Connection::Alive() const {
  if (state_->broken) return false;
  pollfd pfd{static_cast<int>(mysql_get_socket(state_->mysql.get())), POLLIN,
             0};
  int ready = ::poll(&pfd, 1, 0);
  if (ready == 0) return true;  // nothing pending: the normal idle state
  if (ready < 0) return errno == EINTR;
  // Readable while idle means the server closed the connection (end of
  // stream) or sent an error before closing it; neither can be used.
  return false;
}

std::pair<StatementHandle, Error> Connection::State::Prepare(
    const std::string& sql) {
  StatementHandle stmt(mysql_stmt_init(mysql.get()));
  if (!stmt) return {nullptr, Fail()};
  if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) {
    Error err = FailStatement(stmt.get());
    return {nullptr, err};
  }
  return {std::move(stmt), Error()};
}

Error Connection::Execute(const std::string& sql,
                          const std::vector<Value>& params, const RowSink* sink,
                          ExecResult& result) {
  State& s = *state_;
  result = ExecResult{};
  if (s.cache_size > 0) {
    if (auto found = s.cache_index.find(sql); found != s.cache_index.end()) {
      auto entry = found->second;
      s.cache.splice(s.cache.begin(), s.cache, entry);  // now most recent
      Error err = s.Run(entry->second.get(), params, sink, result);
      if (err) {
        // A statement that failed may be stale (a changed table); prepare
        // it anew next time.
        s.cache_index.erase(found);
        s.cache.erase(entry);
      }
      return err;
    }
  }
  auto [stmt, err] = s.Prepare(sql);
  if (err && !s.cache.empty() &&
      s.last_errno == ER_MAX_PREPARED_STMT_COUNT_REACHED) {
    // The server's table of prepared statements is full: give back what
    // this connection keeps and try once more.
    s.cache_index.clear();
    s.cache.clear();
    std::tie(stmt, err) = s.Prepare(sql);
  }
  if (err) return err;
  err = s.Run(stmt.get(), params, sink, result);
  if (err || s.cache_size == 0) return err;
  s.cache.emplace_front(sql, std::move(stmt));
  s.cache_index[s.cache.front().first] = s.cache.begin();
  if (s.cache.size() > s.cache_size) {
    s.cache_index.erase(s.cache.back().first);
    s.cache.pop_back();
  }
  return {};
}

Error Connection::State::Run(MYSQL_STMT* stmt, const std::vector<Value>& params,
                             const RowSink* sink, ExecResult& result) {
  unsigned long expected = mysql_stmt_param_count(stmt);
  if (expected != params.size()) {
    return Error(fmt::format("statement has {} placeholders but {} values",
                             expected, params.size()));
  }
  ParamBinding binding(params, local_time);
  if (!params.empty() && mysql_stmt_bind_param(stmt, binding.data()) != 0) {
    return FailStatement(stmt);
  }
  if (mysql_stmt_execute(stmt) != 0) return FailStatement(stmt);
  // An INSERT ... RETURNING shows its result only now, after the execute.
  if (mysql_stmt_field_count(stmt) == 0) {
    result.affected_rows =
        static_cast<std::int64_t>(mysql_stmt_affected_rows(stmt));
    result.insert_id = mysql_stmt_insert_id(stmt);
    return {};
  }
  Error err = ReadRows(stmt, sink, result);
  mysql_stmt_free_result(stmt);
  return err;
}

Error Connection::State::ReadRows(MYSQL_STMT* stmt, const RowSink* sink,
                                  ExecResult& result) {
  result.has_result = true;
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (meta == nullptr) return FailStatement(stmt);
  unsigned count = mysql_num_fields(meta);
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  std::vector<std::string> columns;
  columns.reserve(count);
  for (unsigned i = 0; i < count; ++i) columns.emplace_back(fields[i].name);
  ResultBuffers buffers;
  buffers.Prepare(fields, count, parse_time);
  mysql_free_result(meta);

  // Buffered, so that a sink that fails midway leaves the connection in
  // step with the server.
  if (mysql_stmt_bind_result(stmt, buffers.binds.data()) != 0 ||
      mysql_stmt_store_result(stmt) != 0) {
    return FailStatement(stmt);
  }
  Error sink_err;
  std::vector<Value> values(count);
  while (true) {
    int status = mysql_stmt_fetch(stmt);
    if (status == MYSQL_NO_DATA) break;
    if (status == 1) return FailStatement(stmt);
    bool rebound = false;
    for (unsigned i = 0; i < count; ++i) {
      MYSQL_BIND& b = buffers.binds[i];
      if (buffers.kinds[i] != ColumnKind::kText || buffers.nulls[i] ||
          buffers.lengths[i] <= b.buffer_length) {
        continue;
      }
      buffers.texts[i].resize(buffers.lengths[i]);
      b.buffer = buffers.texts[i].data();
      b.buffer_length = buffers.texts[i].size();
      if (mysql_stmt_fetch_column(stmt, &b, i, 0) != 0) {
        return FailStatement(stmt);
      }
      rebound = true;
    }
    if (rebound && mysql_stmt_bind_result(stmt, buffers.binds.data()) != 0) {
      return FailStatement(stmt);
    }
    ++result.rows_read;
    if (sink == nullptr || sink_err) continue;
    for (unsigned i = 0; i < count; ++i) {
      values[i] = buffers.Get(i, local_time);
    }
    sink_err = (*sink)(columns, values);
  }
  result.affected_rows = result.rows_read;
  return sink_err;
}

}  // namespace platform::orm
