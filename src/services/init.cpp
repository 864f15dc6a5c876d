#include "services/init.hpp"

#include <algorithm>
#include <cctype>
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

// The rows of `st`, each value as text ("" for NULL). Start-up probes,
// like the open's version question, are not traced.
std::pair<std::vector<std::vector<std::string>>, Error> Rows(
    const orm::DB& db, const orm::Statement& st) {
  std::vector<std::vector<std::string>> found;
  orm::RowSink sink = [&found](const std::vector<std::string>&,
                               std::vector<orm::Value>& values) {
    std::vector<std::string> row;
    for (const orm::Value& value : values) {
      std::string text;
      if (!std::holds_alternative<std::monostate>(value)) {
        if (Error err = orm::FromValue(value, text)) return err;
      }
      row.push_back(std::move(text));
    }
    found.push_back(std::move(row));
    return Error();
  };
  orm::RunOutcome out = db.Run(st, false, &sink);
  return {std::move(found), out.err};
}

// The value in `column` of each row of `st`.
std::pair<std::vector<std::string>, Error> FirstValues(const orm::DB& db,
                                                       const orm::Statement& st,
                                                       size_t column) {
  auto [rows, err] = Rows(db, st);
  std::vector<std::string> found;
  for (std::vector<std::string>& row : rows) {
    found.push_back(column < row.size() ? std::move(row[column]) : "");
  }
  return {std::move(found), err};
}

// Whether `name` can stand in a statement as a character set or collation
// name: those go into the text, where no parameter can take their place.
bool IsIdentifier(std::string_view name) {
  return !name.empty() && name.size() <= 64 &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
         });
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

std::pair<SourceCollation, Error> ReadSourceCollation(const orm::DB& db) {
  auto [rows, err] = Rows(
      db, {"SELECT CHARACTER_SET_NAME, COLLATION_NAME FROM "
           "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
           "TABLE_NAME = 'product' AND COLUMN_NAME = 'source'",
           {}});
  if (err) return {{}, err};
  if (rows.empty() || rows.front().size() != 2) {
    return {{}, Error("table product has no column source")};
  }
  SourceCollation found{rows.front()[0], rows.front()[1], true};
  if (!IsIdentifier(found.charset) || !IsIdentifier(found.collation)) {
    return {{}, Error("product.source has no collation of a known name")};
  }
  // PAD SPACE or NO PAD, as the server itself compares: no catalogue of
  // the server says which.
  const std::string space =
      "CONVERT(' ' USING " + found.charset + ") COLLATE " + found.collation;
  std::vector<std::string> pad;
  std::tie(pad, err) = FirstValues(db, {"SELECT '' = " + space, {}}, 0);
  if (err) return {{}, err};
  found.pad_space = !pad.empty() && pad.front() == "1";
  return {found, {}};
}

SourceCollation SourceCollationOf(const orm::DB& db) {
  auto [found, err] = ReadSourceCollation(db);
  if (!err) return found;
  const SourceCollation schema;
  platform::log::Logf(
      "warning: reading the collation of product.source failed: {}; goods "
      "ids count as the same product as {} compares them",
      err.ToString(), schema.collation);
  return schema;
}

void InitStore(bool check_cluster) {
  dbutil::InitMySQLDB();
  mapper::SetDefault(dbutil::DB);
  if (check_cluster) CheckClusterSetup(dbutil::DB);
}

}  // namespace services
