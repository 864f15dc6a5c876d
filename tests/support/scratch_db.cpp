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
    if (res == nullptr) continue;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      if (column) column->push_back(row[0] ? row[0] : "NULL");
    }
    mysql_free_result(res);
  } while (mysql_next_result(m) == 0);
  return true;
}

// The tables' definitions, wherever the source tree keeps them.
std::string ReadSchema() {
  const std::string root = CATALOG_SOURCE_DIR;
  std::ifstream in(root + "/config/schema.sql");
  if (!in) in.open(root + "/scripts/schema.sql");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ScratchDb::ScratchDb(const TestDbSettings& server) : server_(server) {
  static std::atomic<int> counter{0};
  name_ = fmt::format("scratch_{}_{}", ::getpid(), counter++);
  Conn m = Connect(server_, "");
  if (!m) return;
  Run(m.get(),
      fmt::format("DROP DATABASE IF EXISTS `{0}`; CREATE DATABASE `{0}` "
                  "CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci; USE `{0}`",
                  name_),
      nullptr);
  Run(m.get(), ReadSchema(), nullptr);
}

ScratchDb::~ScratchDb() {
  if (Conn m = Connect(server_, "")) {
    Run(m.get(), fmt::format("DROP DATABASE IF EXISTS `{}`", name_), nullptr);
  }
}

std::string ScratchDb::Description() const {
  return fmt::format(
      "{}:{}@tcp({}:{})/{}?charset=utf8mb4&parseTime=True&loc=Local",
      server_.user, server_.password, server_.host, server_.port, name_);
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

}  // namespace test_support
