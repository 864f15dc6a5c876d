#include "services/init.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dbutil/dbutil.hpp"
#include "mapper/gen.hpp"
#include "platform/log/logger.hpp"

namespace services {

namespace orm = platform::orm;
using platform::Error;

namespace {

// The first value of each row of `st`, as text ("" for NULL). Start-up
// probes, like the open's version question, are not traced.
std::pair<std::vector<std::string>, Error> FirstValues(const orm::DB& db,
                                                       const orm::Statement& st,
                                                       size_t column) {
  std::vector<std::string> found;
  orm::RowSink sink = [&found, column](const std::vector<std::string>&,
                                       std::vector<orm::Value>& values) {
    std::string text;
    if (column < values.size() &&
        !std::holds_alternative<std::monostate>(values[column])) {
      if (Error err = orm::FromValue(values[column], text)) return err;
    }
    found.push_back(std::move(text));
    return Error();
  };
  orm::RunOutcome out = db.Run(st, false, &sink);
  return {std::move(found), out.err};
}

void CheckClusterSetup(const orm::DB& db) {
  auto [galera, err] = IsGaleraNode(db);
  if (!err && galera) {
    bool keyed = false;
    std::tie(keyed, err) = HasIdentityKey(db);
    if (!err && !keyed) platform::log::Log(kClusterKeyWarning);
  }
  if (err) {
    platform::log::Logf(
        "warning: checking whether the database needs config/cluster.sql "
        "failed: {}",
        err.ToString());
  }
}

}  // namespace

std::pair<bool, Error> IsGaleraNode(const orm::DB& db) {
  // SHOW VARIABLES rather than @@wsrep_on: a server without Galera support
  // (MySQL) answers with no row instead of an unknown-variable error.
  auto [values, err] =
      FirstValues(db, {"SHOW SESSION VARIABLES LIKE 'wsrep\\_on'", {}}, 1);
  if (err) return {false, err};
  return {!values.empty() && values.front() == "ON", {}};
}

std::pair<bool, Error> HasIdentityKey(const orm::DB& db) {
  // Unique keys of product none of whose columns lies outside the
  // identity. A key on fewer of them (source alone, say) is stricter and
  // serves as well.
  auto [values, err] = FirstValues(
      db,
      {"SELECT INDEX_NAME FROM information_schema.STATISTICS "
       "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'product' "
       "AND NON_UNIQUE = 0 GROUP BY INDEX_NAME "
       "HAVING SUM(COLUMN_NAME NOT IN ('source', 'barcode', 'name')) = 0",
       {}},
      0);
  if (err) return {false, err};
  return {!values.empty(), {}};
}

void InitStore(bool check_cluster) {
  dbutil::InitMySQLDB();
  mapper::SetDefault(dbutil::DB);
  if (check_cluster) CheckClusterSetup(dbutil::DB);
}

}  // namespace services
