#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/error.hpp"
#include "platform/orm/db.hpp"
#include "platform/orm/description.hpp"
#include "platform/orm/pool.hpp"
#include "platform/orm/trace_log.hpp"

// The service's database: its settings, its one handle and the start-up
// routine that opens it.
namespace dbutil {

// Table mysql of the settings file.
struct MySQLConfig {
  std::string Host;
  std::int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string Name;
  std::int64_t MaxIdleConns = 0;
  std::int64_t MaxOpenConns = 0;
  std::int64_t ConnMaxLifetime = 0;  // hours
  std::int64_t ConnMaxIdleTime = 0;  // minutes
  // The client's time-outs in seconds; 0 keeps the built-in ones (connect
  // 10 s, each read and write 90 s). Shorter ones let a server that stops
  // answering cost each statement less.
  std::int64_t ConnectTimeout = 0;
  std::int64_t ReadTimeout = 0;
  std::int64_t WriteTimeout = 0;
};

// The settings record.
struct Config {
  MySQLConfig MySQL;
};

inline constexpr char kConfigPath[] = "./config/config.toml";

// Prepared statements kept per connection. The service sends fewer than ten
// distinct statements, and keeping them prepared halves the round trips of
// each (bench/db).
inline constexpr size_t kStatementCacheSize = 16;

// The process's one database handle: empty until InitMySQLDB, then set for
// the life of the process and never closed or replaced.
extern platform::orm::DB DB;

// Reads table mysql of `path` into `config`. Besides the reader's own
// failures, refuses a max_open_conns of 1: a product's store keeps its
// connection while its pictures download, so one connection would leave
// the process unable to do anything else meanwhile.
platform::Error ReadConfig(const std::filesystem::path& path, Config& config);

// The connection description of the settings: utf8mb4 on every
// connection, date-times read as date-times and in the local time zone. It
// holds the password: it is handed to the ORM and never printed or logged.
platform::orm::Description ConnectionDescription(const MySQLConfig& mysql);

// The SQL trace log on standard output.
std::shared_ptr<const platform::orm::TraceLogger> NewTraceLogger();

// Sets the pool's limits from the settings, in the order idle, open,
// lifetime (hours), idle time (minutes).
void ApplyPoolLimits(platform::orm::Pool& pool, const MySQLConfig& mysql);

// Reads ./config/config.toml, opens the pool with the SQL trace log, sets
// its limits and leaves the handle in DB. Any failure ends the process
// with exit status 2, after a message on standard error.
void InitMySQLDB();

}  // namespace dbutil
