// Existence counts and single-row inserts through the query layer, and the
// same statements as a script for the mariadb client; bench/db/run compares
// the two.
//
//   bench_db layer DATABASE N [CACHE]  runs N counts then N inserts on
//                                      DATABASE of the server that
//                                      CATALOG_TEST_DB_HOST, _PORT, _USER
//                                      and _PASSWORD name, and prints
//                                      "counts SECONDS" and "inserts
//                                      SECONDS" on stderr; CACHE: prepared
//                                      statements kept per connection
//                                      (default: the service's)
//   bench_db sql N                     writes the same statements to
//                                      counts.sql and inserts.sql
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "dbutil/dbutil.hpp"
#include "mapper/gen.hpp"
#include "platform/log/logger.hpp"
#include "platform/orm/trace_log.hpp"

namespace {

namespace orm = platform::orm;
using Clock = std::chrono::steady_clock;

// The i-th existence check: half of them find a seeded product.
models::Product Probe(int i) {
  models::Product p;
  p.Source = fmt::format("src-{}", i % 2000);
  p.Barcode = fmt::format("690{}", i % 2000);
  p.Name = fmt::format("商品 {}", i % 2000);
  return p;
}

models::Product Fresh(int i) {
  models::Product p;
  p.Name = fmt::format("新商品 {}", i);
  p.Barcode = fmt::format("770{}", i);
  p.Category = "饮料";
  p.Price = 3.5;
  p.Keywords = "茶,饮料";
  p.Thumb = fmt::format("http://shop.example/a/{}.jpg", i);
  p.Source = fmt::format("new-{}", i);
  return p;
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

int Layer(const std::string& database, int n, size_t cache) {
  // The service's own description, on the bench's server and database.
  dbutil::MySQLConfig settings;
  settings.Host = Env("CATALOG_TEST_DB_HOST");
  settings.Port = std::atoi(Env("CATALOG_TEST_DB_PORT").c_str());
  settings.User = Env("CATALOG_TEST_DB_USER");
  settings.Password = Env("CATALOG_TEST_DB_PASSWORD");
  settings.Name = database;
  orm::Config config;
  config.logger = dbutil::NewTraceLogger();  // on standard output
  config.statement_cache_size = cache;
  auto [db, err] = orm::Open(dbutil::ConnectionDescription(settings), config);
  if (err) {
    platform::log::Log("open: " + err.ToString());
    return 1;
  }
  mapper::SetDefault(db);
  const auto& product = mapper::Product;

  auto start = Clock::now();
  std::int64_t found = 0;
  for (int i = 0; i < n; ++i) {
    models::Product p = Probe(i);
    auto [count, count_err] =
        product.Select(product.ID)
            .Where(product.Source.Eq(p.Source), product.Barcode.Eq(p.Barcode),
                   product.Name.Eq(p.Name))
            .Count();
    if (count_err) {
      platform::log::Log("count: " + count_err.ToString());
      return 1;
    }
    found += count;
  }
  auto counted = Clock::now();
  for (int i = 0; i < n; ++i) {
    models::Product p = Fresh(i);
    if (platform::Error e = product.Create({&p})) {
      platform::log::Log("insert: " + e.ToString());
      return 1;
    }
  }
  auto inserted = Clock::now();
  std::fprintf(stderr, "counts %.3f\ninserts %.3f\nfound %lld\n",
               Seconds(counted - start), Seconds(inserted - counted),
               static_cast<long long>(found));
  return 0;
}

// The statements the layer sends, values written in.
int Sql(int n) {
  std::ofstream counts("counts.sql"), inserts("inserts.sql");
  for (int i = 0; i < n; ++i) {
    models::Product p = Probe(i);
    counts << orm::ExplainSql(
                  "SELECT COUNT(`product`.`id`) FROM `product` WHERE "
                  "`product`.`source` = ? AND `product`.`barcode` = ? AND "
                  "`product`.`name` = ?",
                  {p.Source, p.Barcode, p.Name})
           << ";\n";
  }
  for (int i = 0; i < n; ++i) {
    models::Product p = Fresh(i);
    inserts << "START TRANSACTION;\n"
            << orm::ExplainSql(
                   "INSERT INTO `product` (`name`,`barcode`,`category`,"
                   "`price`,`keywords`,`thumb`,`seq`,`source`,`status`) "
                   "VALUES (?,?,?,?,?,?,?,?,?) RETURNING "
                   "`id`,`created_at`,`updated_at`",
                   {p.Name, p.Barcode, p.Category, p.Price, p.Keywords, p.Thumb,
                    std::int64_t{100}, p.Source, std::int64_t{1}})
            << ";\nCOMMIT;\n";
  }
  return counts && inserts ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "layer" && argc >= 4) {
    return Layer(argv[2], std::atoi(argv[3]),
                 argc > 4 ? static_cast<size_t>(std::atoi(argv[4]))
                          : dbutil::kStatementCacheSize);
  }
  if (mode == "sql" && argc >= 3) return Sql(std::atoi(argv[2]));
  std::fprintf(stderr,
               "usage: bench_db layer DATABASE N [CACHE] | bench_db sql N\n");
  return 2;
}
