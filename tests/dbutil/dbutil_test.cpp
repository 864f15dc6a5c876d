/*
 * Follows the MySQL settings from a TOML file to a working pool. ReadConfig's parsing,
 * ConnectionDescription's mapping and ApplyPoolLimits' conversion are checked inside the test
 * process. The start-up calls can end the process, so they run through RunInChild in a forked
 * child, and the parent judges them by exit status and captured output. Each child starts in a
 * temporary directory because the settings are looked up at ./config/config.toml. Tests that call
 * FindTestDb stop with a failure when no test server is found.
 */
#include "dbutil/dbutil.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>

#include "mapper/gen.hpp"
#include "services/init.hpp"
#include "support/log_lines.hpp"
#include "support/scratch_db.hpp"
#include "support/temp_dir.hpp"

namespace dbutil {
namespace {

using test_support::TempDir;

TEST(ReadConfig, BindsEveryKeyOfTableMysql) {
  TempDir dir;
  // Table and key names match whatever their case, and values are converted to the field's type:
  // the string '3307' becomes the number 3307, the number 12345 becomes the string "12345", and
  // 10.9 is cut to 10. The last table repeats host so that a reader mixing up tables would
  // overwrite db.local.
  dir.WriteFile("a.toml",
                "[MySQL]\n"
                "Host = 'db.local'\nPORT = '3307'\nuser = 'cat'\n"
                "password = 12345\nname = 'catalog'\nmax_idle_conns = 20\n"
                "max_open_conns = 10.9\nconn_max_lifetime = 1\n"
                "conn_max_idle_time = 10\nunknown = 'ignored'\n"
                "[other]\nhost = 'not this one'\n");
  Config config;
  ASSERT_FALSE(ReadConfig(dir.path() / "a.toml", config));
  const MySQLConfig& m = config.MySQL;
  EXPECT_EQ(m.Host, "db.local");
  EXPECT_EQ(m.Port, 3307);
  EXPECT_EQ(m.User, "cat");
  EXPECT_EQ(m.Password, "12345");
  EXPECT_EQ(m.Name, "catalog");
  EXPECT_EQ(m.MaxIdleConns, 20);
  EXPECT_EQ(m.MaxOpenConns, 10);
  EXPECT_EQ(m.ConnMaxLifetime, 1);
  EXPECT_EQ(m.ConnMaxIdleTime, 10);

  // A file without the mysql table is no error at this stage: the fields keep their zero values,
  // and only opening the database later fails on them.
  dir.WriteFile("empty.toml", "[elsewhere]\nport = 1\n");
  Config empty;
  ASSERT_FALSE(ReadConfig(dir.path() / "empty.toml", empty));
  EXPECT_EQ(empty.MySQL.Host, "");
  EXPECT_EQ(empty.MySQL.Port, 0);
  EXPECT_EQ(empty.MySQL.MaxOpenConns, 0);
}

TEST(ReadConfig, RefusesLimitsThatCannotWork) {
  // Each error is searched for as a substring, so a row may give just the key or the start of the
  // message. The rows sit on both sides of the limits: 0 and 2 pass around the refused 1, and
  // 86400 passes where 86401 does not. A quoted number is refused for the two lifetimes, although
  // port accepts one.
  const struct {
    const char* line;
    const char* error;  // "" when accepted
  } cases[] = {
      {"max_open_conns = 1",
       "mysql.max_open_conns is 1: it must be 0 (no limit) or at least 2, "
       "since a product's store keeps its connection while its pictures "
       "download, and the process could do nothing else meanwhile"},
      {"max_open_conns = 0", ""},
      {"max_open_conns = 2", ""},
      {"max_open_conns = -1", ""},
      {"conn_max_lifetime = '2h'", "mysql.conn_max_lifetime"},
      {"conn_max_idle_time = '10'", "mysql.conn_max_idle_time"},
      {"read_timeout = 2", ""},
      {"write_timeout = 86400", ""},
      {"connect_timeout = 0", ""},
      {"read_timeout = -1",
       "mysql.read_timeout is -1: it must be whole seconds from 1 to 86400, "
       "or 0 for the built-in time-out"},
      {"write_timeout = 86401", "mysql.write_timeout is 86401"},
  };
  for (const auto& c : cases) {
    // A fresh directory and Config for each row keep one row's value from reaching the next.
    TempDir dir;
    dir.WriteFile("c.toml", std::string("[mysql]\n") + c.line + "\n");
    Config config;
    std::string err = ReadConfig(dir.path() / "c.toml", config).ToString();
    if (*c.error == '\0') {
      EXPECT_EQ(err, "") << c.line;
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos) << c.line << ": " << err;
    }
  }
}

TEST(ConnectionDescription, AsksForUtf8mb4AndLocalDateTimes) {
  MySQLConfig m;
  m.User = "u";
  m.Password = "p";
  m.Host = "h";
  m.Port = 3306;
  m.Name = "n";
  platform::orm::Description d = ConnectionDescription(m);
  EXPECT_EQ(d.user, "u");
  EXPECT_EQ(d.password, "p");
  EXPECT_EQ(d.host, "h");
  EXPECT_EQ(d.port, 3306);
  EXPECT_EQ(d.database, "n");
  EXPECT_EQ(d.charset, "utf8mb4");
  EXPECT_TRUE(d.parse_time);
  EXPECT_TRUE(d.local_time);
  // The settings above leave the time-outs at 0, which selects the built-in 10 s for connecting
  // and 90 s for reading and writing.
  EXPECT_EQ(d.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(d.read_timeout, std::chrono::seconds(90));
  EXPECT_EQ(d.write_timeout, std::chrono::seconds(90));
  // Time-outs that the settings give replace the built-in ones.
  m.ConnectTimeout = 3;
  m.ReadTimeout = 2;
  m.WriteTimeout = 4;
  d = ConnectionDescription(m);
  EXPECT_EQ(d.connect_timeout, std::chrono::seconds(3));
  EXPECT_EQ(d.read_timeout, std::chrono::seconds(2));
  EXPECT_EQ(d.write_timeout, std::chrono::seconds(4));
  // Account, password and name reach the server as written, whatever they
  // hold; an IPv6 address may come in brackets.
  m.User = "a:b@c";
  m.Password = "p@ss:w/rd?x=1";
  m.Name = "cat/a?log";
  m.Host = "[::1]";
  d = ConnectionDescription(m);
  EXPECT_EQ(d.user, "a:b@c");
  EXPECT_EQ(d.password, "p@ss:w/rd?x=1");
  EXPECT_EQ(d.database, "cat/a?log");
  EXPECT_EQ(d.host, "::1");
}

TEST(ApplyPoolLimits, CountsBecomeHoursAndMinutes) {
  // This factory yields only an error, which is enough here because the test reads back limits and
  // needs no connection.
  platform::orm::Pool pool([] {
    return std::pair<std::unique_ptr<platform::orm::Connection>,
                     platform::Error>(nullptr, platform::Error("unused"));
  });
  MySQLConfig m;
  m.MaxIdleConns = 20;
  m.MaxOpenConns = 5;
  m.ConnMaxLifetime = 1;
  m.ConnMaxIdleTime = 10;
  ApplyPoolLimits(pool, m);
  auto stats = pool.GetStats();
  // 20 idle connections were asked for, but no more can be idle than may be open, so the count
  // drops to 5.
  EXPECT_EQ(stats.max_idle, 5);
  EXPECT_EQ(stats.max_open, 5);
  EXPECT_EQ(stats.max_lifetime, std::chrono::hours(1));
  EXPECT_EQ(stats.max_idle_time, std::chrono::minutes(10));

  // Applied to the same pool, so the zeros must replace the earlier 5, 5 and 10 minutes rather
  // than being skipped as unset.
  MySQLConfig none;
  // A count too large for the clock means no practical limit, not a
  // negative one.
  none.ConnMaxLifetime = std::numeric_limits<std::int64_t>::max();
  ApplyPoolLimits(pool, none);
  stats = pool.GetStats();
  EXPECT_EQ(stats.max_idle, 0);
  EXPECT_EQ(stats.max_open, 0);
  EXPECT_EQ(stats.max_lifetime, std::chrono::nanoseconds::max());
  EXPECT_EQ(stats.max_idle_time, std::chrono::nanoseconds(0));
}

struct ChildResult {
  // It stays -1 when a signal kills the child, so a crash can't pass for one of the expected
  // statuses.
  int status = -1;  // exit status, or -1 when it did not exit
  std::string out;
  std::string err;
};

// Runs `fn` in a child process whose working directory is `dir` and whose
// standard output and error go to files.
ChildResult RunInChild(const std::filesystem::path& dir,
                       const std::function<void()>& fn) {
  std::filesystem::path out = dir / "stdout.txt", err = dir / "stderr.txt";
  // The child works on a copy of the parent's memory, so whatever `fn` opens or sets, the global
  // DB included, is gone when it ends.
  pid_t pid = fork();
  if (pid == 0) {
    // Truncating matters when a test runs two children in one directory: the second result must
    // not contain the first one's output.
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 ||
        chdir(dir.c_str()) != 0) {
      // 100 differs from every status the tests expect, so a failed redirection or chdir shows up
      // as such.
      _exit(100);
    }
    fn();
    // _exit skips exit handlers and stdio flushing, so buffers copied from the parent are not
    // written a second time. Reaching this line gives status 0, so a 2 has to come from `fn`
    // itself.
    _exit(0);
  }
  ChildResult result;
  int status = 0;
  // Waiting for the end of the child comes before reading the files, which are complete only then.
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  }
  result.out = test_support::ReadFile(out);
  result.err = test_support::ReadFile(err);
  return result;
}

// "YYYY/MM/DD HH:MM:SS <message>\n"
::testing::AssertionResult IsLogLine(const std::string& text,
                                     const std::string& message) {
  // The whole text has to match, so a second line or any stray output fails the check too.
  if (std::regex_match(text, test_support::StampedLine(message))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "log: " << text;
}

TEST(InitMySQLDB, StartUpFailuresEndTheProcessWithStatusTwo) {
  const struct {
    const char* name;
    const char* file;  // nullptr: no settings file
    std::string message;
  } cases[] = {
      {"no file", nullptr,
       "fatal error config file: open ./config/config.toml: no such file or "
       "directory"},
      {"open limit 1", "[mysql]\nmax_open_conns = 1\n",
       "fatal error config file: mysql.max_open_conns is 1: it must be 0 (no "
       "limit) or at least 2, since a product's store keeps its connection "
       "while its pictures download, and the process could do nothing else "
       "meanwhile"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) dir.WriteFile("config/config.toml", c.file);
    ChildResult r = RunInChild(dir.path(), [] { InitMySQLDB(); });
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_TRUE(IsLogLine(r.err, c.message)) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }

  TempDir dir;
  dir.WriteFile("config/config.toml", "[mysql\n");
  ChildResult r = RunInChild(dir.path(), [] { InitMySQLDB(); });
  EXPECT_EQ(r.status, 2);
  // Only the beginning is compared, since the parser's own detail follows it. The leading space is
  // the one after the time stamp.
  EXPECT_NE(
      r.err.find(" fatal error config file: While parsing config: toml: "),
      std::string::npos)
      << r.err;
}

TEST(InitMySQLDB, AnOpenFailureIsTracedThenReported) {
  auto server = test_support::FindTestDb();
  ASSERT_TRUE(server) << test_support::kNoTestDbMessage;
  // Without the mysql table nothing says where to connect.
  TempDir dir;
  dir.WriteFile("config/config.toml", "[other]\n");
  ChildResult r = RunInChild(dir.path(), [] { InitMySQLDB(); });
  EXPECT_EQ(r.status, 2);
  // The failure is expected twice: as a coloured trace with its source location on standard
  // output, and as a stamped line on standard error.
  EXPECT_NE(r.out.find("\33[31m[error] \33[0mfailed to initialize database, "
                       "got error "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("src/dbutil/dbutil.cpp:"), std::string::npos) << r.out;
  EXPECT_TRUE(IsLogLine(
      r.err, "连接数据库失败: connection description: invalid TCP port 0"));

  // A wrong password: refused by the server, and never shown.
  dir.WriteFile("config/config.toml",
                "[mysql]\nhost = '" + server->host +
                    "'\nport = " + std::to_string(server->port) +
                    "\nuser = 'catalog'\npassword = 'not-the-Secret-42'\n"
                    "name = 'catalog'\n");
  r = RunInChild(dir.path(), [] { InitMySQLDB(); });
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(" 连接数据库失败: Error 1045 (28000): "),
            std::string::npos)
      << r.err;
  // Both streams are searched together, so the password may appear in neither the trace nor the
  // log line.
  EXPECT_EQ((r.out + r.err).find("not-the-Secret-42"), std::string::npos);
}

// The default connect time-out, 10 s, is what this test waits for.
TEST(InitMySQLDB, AServerThatAcceptsAndNeverAnswersEndsTheStartUp) {
  // Nothing ever calls accept on this socket. The kernel still completes TCP connections for a
  // listening socket, so the client connects and then waits for a greeting that never comes.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  // The address was bound with port 0, which lets the kernel pick a free port; getsockname writes
  // the chosen one into `addr` for the settings file below.
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  TempDir dir;
  dir.WriteFile("config/config.toml",
                "[mysql]\nhost = '127.0.0.1'\nport = " +
                    std::to_string(ntohs(addr.sin_port)) +
                    "\nuser = 'u'\npassword = 'p'\nname = 'd'\n");
  auto start = std::chrono::steady_clock::now();
  ChildResult r = RunInChild(dir.path(), [] { InitMySQLDB(); });
  auto took = std::chrono::steady_clock::now() - start;
  ::close(silent);
  EXPECT_EQ(r.status, 2);
  // 110 is ETIMEDOUT on Linux: the wait ended by time-out, not by a closed connection.
  EXPECT_TRUE(IsLogLine(
      r.err,
      "连接数据库失败: Error 2013 (HY000): Lost connection to server at "
      "'handshake: reading initial communication packet', system error: 110"));
  // The bound leaves room above the 10 s for a slow machine, yet fails if the time-out were waited
  // for three times.
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST(InitStore, OpensTheDatabaseAndBindsTheQueryLayer) {
  auto server = test_support::FindTestDb();
  ASSERT_TRUE(server) << test_support::kNoTestDbMessage;
  test_support::ScratchDb scratch(*server);
  TempDir dir;
  dir.WriteFile("config/config.toml",
                "[mysql]\nhost = '" + server->host +
                    "'\nport = " + std::to_string(server->port) + "\nuser = '" +
                    server->user + "'\npassword = '" + server->password +
                    "'\nname = '" + scratch.name() +
                    "'\nmax_idle_conns = 3\nmax_open_conns = 8\n"
                    "conn_max_lifetime = 1\nconn_max_idle_time = 10\n");
  // The checks run inside the child because only its copy of DB is opened. A failed gtest
  // expectation there would not reach the parent, so the exit status names the step: 3 for no
  // pool, 4 for wrong limits, 5 for a failed or non-zero count.
  ChildResult r = RunInChild(dir.path(), [] {
    services::InitStore();
    auto [pool, err] = DB.ConnPool();
    if (err) _exit(3);
    auto stats = pool->GetStats();
    if (stats.max_idle != 3 || stats.max_open != 8 ||
        stats.max_lifetime != std::chrono::hours(1) ||
        stats.max_idle_time != std::chrono::minutes(10)) {
      _exit(4);
    }
    // This succeeds only if InitStore has also bound the mapper to the opened database and the
    // product table exists there.
    auto [count, count_err] = mapper::Product.Count();
    _exit(count_err || count != 0 ? 5 : 0);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Opening prints nothing; the count is the one entry.
  EXPECT_EQ(r.out.find("SELECT VERSION()"), std::string::npos);
  // rows:1 counts the single result row that count(*) returns, not the products, of which there
  // are 0.
  EXPECT_NE(r.out.find("[rows:1]\33[0m SELECT count(*) FROM `product`\n"),
            std::string::npos)
      << r.out;
  // A trace entry starts with a line break, so finding it at offset 0 shows that nothing was
  // printed before the entry.
  EXPECT_EQ(r.out.find("\r\n"), 0u);
}

}  // namespace
}  // namespace dbutil
