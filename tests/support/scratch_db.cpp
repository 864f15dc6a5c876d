/*
 * Creates a database under a fresh name, loads the schema into it and drops it in the destructor.
 * Each operation opens a connection with Connect, hands its SQL to Run and closes it again, so
 * session variables, temporary tables and open transactions do not last from one call to the next.
 */
#include "support/scratch_db.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>

namespace test_support {

namespace {

struct Closer {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using Conn = std::unique_ptr<MYSQL, Closer>;

Conn Connect(const TestDbSettings& s, const std::string& database) {
  Conn m(mysql_init(nullptr));
  mysql_options(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // For the host "localhost" the client library would otherwise take the Unix socket and ignore
  // the port.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  if (!mysql_real_connect(
          m.get(), s.host.c_str(), s.user.c_str(), s.password.c_str(),
          database.empty() ? nullptr : database.c_str(),
          static_cast<unsigned>(s.port), nullptr, CLIENT_MULTI_STATEMENTS)) {
    ADD_FAILURE() << "connect to the test database: " << mysql_error(m.get());
    return nullptr;
  }
  return m;
}

// Runs every statement of `sql`, keeping the rows' first columns.
bool Run(MYSQL* m, const std::string& sql, std::vector<std::string>* column) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    ADD_FAILURE() << sql << ": " << mysql_error(m);
    return false;
  }
  do {
    MYSQL_RES* res = mysql_store_result(m);
    // A statement without rows has no result to read; `continue` goes on to the loop's condition
    // and so to the next statement. All results must be taken before the connection accepts
    // another command, and the constructor sends two.
    if (res == nullptr) continue;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      // A NULL becomes the text "NULL", the same as a stored string of that content.
      if (column) column->push_back(row[0] ? row[0] : "NULL");
    }
    mysql_free_result(res);
  } while (mysql_next_result(m) == 0);
  return true;
}

std::string ReadSchema() {
  std::ifstream in(std::string(CATALOG_SOURCE_DIR) + "/config/schema.sql");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ScratchDb::ScratchDb(const TestDbSettings& server) : server_(server) {
  // The pid separates processes and the counter the objects within one: scratch_4711_0, then
  // scratch_4711_1. A leftover of an earlier process with the same pid is dropped below.
  static std::atomic<int> counter{0};
  name_ = fmt::format("scratch_{}_{}", ::getpid(), counter++);
  Conn m = Connect(server_, "");
  if (!m) return;
  Run(m.get(),
      fmt::format("DROP DATABASE IF EXISTS `{0}`; CREATE DATABASE `{0}` "
                  "CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci; USE `{0}`",
                  name_),
      nullptr);
  // Runs on the same connection, where USE has already selected the new database.
  Run(m.get(), ReadSchema(), nullptr);
}

ScratchDb::~ScratchDb() {
  if (Conn m = Connect(server_, "")) {
    Run(m.get(), fmt::format("DROP DATABASE IF EXISTS `{}`", name_), nullptr);
  }
}

platform::orm::Description ScratchDb::Description() const {
  platform::orm::Description d;
  d.user = server_.user;
  d.password = server_.password;
  d.host = server_.host;
  d.port = server_.port;
  d.database = name_;
  d.charset = "utf8mb4";
  d.parse_time = true;
  d.local_time = true;
  return d;
}

void ScratchDb::Exec(const std::string& sql) const {
  if (Conn m = Connect(server_, name_)) Run(m.get(), sql, nullptr);
}

std::vector<std::string> ScratchDb::Column(const std::string& sql) const {
  std::vector<std::string> column;
  if (Conn m = Connect(server_, name_)) Run(m.get(), sql, &column);
  return column;
}

std::string ScratchDb::Value(const std::string& sql) const {
  std::vector<std::string> column = Column(sql);
  return column.empty() ? "" : column.front();
}

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  // Unsigned, because a negative char would index before the table: 0xC3 gives 12 and 3, so "C3".
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

}  // namespace test_support
