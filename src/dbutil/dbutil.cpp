/*
 * Turns the settings file into the process's open database handle. InitMySQLDB drives the steps in
 * order: ReadConfig fills and checks the settings, ConnectionDescription translates them for the
 * ORM, the handle is opened with the trace logger and stored in DB, and ApplyPoolLimits then sets
 * the limits on its pool. The helpers report errors or return values without touching DB; only
 * InitMySQLDB turns a failure into the end of the process.
 */
#include "dbutil/dbutil.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <limits>

#include "platform/config/reader.hpp"
#include "platform/log/logger.hpp"

namespace dbutil {

// Assigned without a lock, so InitMySQLDB has to finish before other threads use the handle.
platform::orm::DB DB;

namespace {

using platform::Error;
namespace config = platform::config;
namespace orm = platform::orm;

// std::exit runs the destructors of static objects but does not unwind the stack, so locals of the
// callers are not destroyed. As this never returns, InitMySQLDB can go on after each check as if
// it had passed.
[[noreturn]] void Fatal(const std::string& message) {
  platform::log::Log(message);
  std::exit(2);
}

// `count` units as nanoseconds; counts too large for the pool's clock mean
// "as long as it can count", rather than a wrap-around into the past.
std::chrono::nanoseconds Times(std::int64_t count,
                               std::chrono::nanoseconds unit) {
  // The division rounds down, so a count up to `max` cannot overflow when multiplied. For hours,
  // `max` is 2562047 (about 292 years); 2562048 already gives nanoseconds::max().
  const std::int64_t max =
      std::numeric_limits<std::int64_t>::max() / unit.count();
  if (count > max) return std::chrono::nanoseconds::max();
  if (count < -max) return std::chrono::nanoseconds::min();
  return count * unit;
}

}  // namespace

// The checks run on values already written to `cfg`, so after an error it may hold refused
// settings and must not be used.
Error ReadConfig(const std::filesystem::path& path, Config& cfg) {
  MySQLConfig& m = cfg.MySQL;
  // Each binding points at a field of `cfg`, which ties the key in the file to the place its value
  // is written; a new setting needs an entry here to be read.
  const config::Binding bindings[] = {
      {"host", config::Kind::kText, &m.Host},
      {"port", config::Kind::kWholeNumber, &m.Port},
      {"user", config::Kind::kText, &m.User},
      {"password", config::Kind::kText, &m.Password},
      {"name", config::Kind::kText, &m.Name},
      {"max_idle_conns", config::Kind::kWholeNumber, &m.MaxIdleConns},
      {"max_open_conns", config::Kind::kWholeNumber, &m.MaxOpenConns},
      // Counts of hours and minutes; a text such as "2h" would carry a
      // unit of its own and is refused.
      {"conn_max_lifetime", config::Kind::kCount, &m.ConnMaxLifetime},
      {"conn_max_idle_time", config::Kind::kCount, &m.ConnMaxIdleTime},
      {"connect_timeout", config::Kind::kWholeNumber, &m.ConnectTimeout},
      {"read_timeout", config::Kind::kWholeNumber, &m.ReadTimeout},
      {"write_timeout", config::Kind::kWholeNumber, &m.WriteTimeout},
  };
  if (Error err = config::ReadTable(path, "mysql", bindings)) return err;
  const std::pair<const char*, std::int64_t> timeouts[] = {
      {"connect_timeout", m.ConnectTimeout},
      {"read_timeout", m.ReadTimeout},
      {"write_timeout", m.WriteTimeout}};
  for (const auto& [key, seconds] : timeouts) {
    // 0 and 86400 pass, -1 and 86401 are refused. The first bad key in the order of the array is
    // the one reported.
    if (seconds < 0 || seconds > 24 * 3600) {
      return Error(fmt::format(
          "mysql.{} is {}: it must be whole seconds from 1 to 86400, or 0 "
          "for the built-in time-out",
          key, seconds));
    }
  }
  if (m.MaxOpenConns == 1) {
    return Error(
        "mysql.max_open_conns is 1: it must be 0 (no limit) or at least 2, "
        "since a product's store keeps its connection while its pictures "
        "download, and the process could do nothing else meanwhile");
  }
  return {};
}

orm::Description ConnectionDescription(const MySQLConfig& m) {
  orm::Description d;
  d.user = m.User;
  d.password = m.Password;
  d.host = m.Host;
  // An IPv6 address may be written in brackets, as it is beside a port.
  if (d.host.size() >= 2 && d.host.front() == '[' && d.host.back() == ']') {
    // "[::1]" has 5 characters, so substr(1, 3) leaves "::1". The size test above keeps front()
    // and back() from being called on an empty host.
    d.host = d.host.substr(1, d.host.size() - 2);
  }
  d.port = m.Port;
  d.database = m.Name;
  d.charset = "utf8mb4";
  d.parse_time = true;
  d.local_time = true;
  // A time-out of 0 is not copied, which leaves the default of the description in place; the same
  // holds for the two below.
  if (m.ConnectTimeout > 0) {
    d.connect_timeout = std::chrono::seconds(m.ConnectTimeout);
  }
  if (m.ReadTimeout > 0) d.read_timeout = std::chrono::seconds(m.ReadTimeout);
  if (m.WriteTimeout > 0) {
    d.write_timeout = std::chrono::seconds(m.WriteTimeout);
  }
  return d;
}

std::shared_ptr<const orm::TraceLogger> NewTraceLogger() {
  orm::TraceSettings settings;
  settings.out = &platform::log::Stdout();
  settings.prefix = "\r\n";
  settings.date_header = true;
  settings.level = orm::LogLevel::kInfo;
  settings.slow_threshold = std::chrono::seconds(1);
  settings.colorful = true;
  settings.ignore_record_not_found = false;
  settings.parameterized_queries = false;
  return std::make_shared<const orm::TraceLogger>(std::move(settings));
}

void ApplyPoolLimits(orm::Pool& pool, const MySQLConfig& m) {
  pool.SetMaxIdleConns(m.MaxIdleConns);
  pool.SetMaxOpenConns(m.MaxOpenConns);
  // The settings are bare counts, so the unit is given here: a lifetime of 2 becomes two hours, an
  // idle time of 30 becomes thirty minutes.
  pool.SetConnMaxLifetime(Times(m.ConnMaxLifetime, std::chrono::hours(1)));
  pool.SetConnMaxIdleTime(Times(m.ConnMaxIdleTime, std::chrono::minutes(1)));
}

void InitMySQLDB() {
  Config cfg;
  if (Error err = ReadConfig(kConfigPath, cfg)) {
    Fatal("fatal error config file: " + err.ToString());
  }
  orm::Config orm_config;
  orm_config.logger = NewTraceLogger();
  orm_config.statement_cache_size = kStatementCacheSize;
  auto [db, err] = orm::Open(ConnectionDescription(cfg.MySQL), orm_config);
  // Stored before the error is checked; on a failure the next line ends the process, so no caller
  // goes on with such a handle.
  DB = db;
  if (err) Fatal("连接数据库失败: " + err.ToString());
  auto [pool, pool_err] = DB.ConnPool();
  if (pool_err) Fatal("获取数据库连接失败: " + pool_err.ToString());
  ApplyPoolLimits(*pool, cfg.MySQL);
}

}  // namespace dbutil
