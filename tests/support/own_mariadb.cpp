/*
 * Runs a MariaDB server as a child process of the test: a data directory is installed, the server
 * is forked on a free port, and root's socket login is polled until it works, after which an
 * account for TCP clients is created. The pid is the state the functions share. A positive value
 * is a child still to be reaped, and the code that reaps it sets -1, so a later stop does nothing.
 * Stop and Start keep the directory, port and account; Pause and Resume keep the process too.
 */
#include "support/own_mariadb.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "support/die_with_test.hpp"
#include "support/http_client.hpp"

namespace test_support {

namespace {

struct Closer {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using Conn = std::unique_ptr<MYSQL, Closer>;

// Connects as root over the server's own socket (no password, as
// mariadb-install-db leaves it); nullptr when it does not answer.
Conn ConnectRoot(const std::string& socket, std::string* error = nullptr) {
  Conn m(mysql_init(nullptr));
  // Two seconds per attempt, so the loop in WaitUntilAnswering gets back to its deadline and its
  // check for a dead child.
  unsigned timeout = 2;
  mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  if (!mysql_real_connect(m.get(), "localhost", "root", "", nullptr, 0,
                          socket.c_str(), 0)) {
    // The text belongs to the handle, which is closed on return, so it is copied out first.
    if (error) *error = mysql_error(m.get());
    return nullptr;
  }
  return m;
}

}  // namespace

std::string ProcessUserName() {
  const passwd* pw = ::getpwuid(::geteuid());
  // A uid without a passwd entry yields its number as text, 1001 becoming "1001".
  return pw ? pw->pw_name : std::to_string(::geteuid());
}

bool InstallDataDirectory(const std::filesystem::path& dir,
                          const std::string& user) {
  const std::string install = fmt::format(
      // A temporary directory of its own: bootstraps that run at once
      // must not meet in /tmp.
      "TMPDIR='{0}' mariadb-install-db --no-defaults --datadir='{0}/data' "
      "--user='{1}' --auth-root-authentication-method=normal "
      "--skip-test-db >'{0}/install.log' 2>&1",
      dir.string(), user);
  if (std::system(install.c_str()) == 0) return true;
  ADD_FAILURE() << "mariadb-install-db failed: "
                << ReadFile(dir / "install.log");
  return false;
}

std::vector<std::string> ServerArgs(const std::filesystem::path& dir,
                                    const std::string& user, int port) {
  return {"mariadbd",
          "--no-defaults",
          "--datadir=" + (dir / "data").string(),
          "--user=" + user,
          "--bind-address=127.0.0.1",
          fmt::format("--port={}", port),
          "--socket=" + (dir / "sock").string(),
          "--tmpdir=" + dir.string(),
          "--pid-file=" + (dir / "mariadbd.pid").string(),
          "--log-error=" + (dir / "error.log").string(),
          "--skip-name-resolve",
          "--skip-log-bin",
          "--innodb-buffer-pool-size=32M",
          "--max-connections=500",
          "--character-set-server=utf8mb4",
          "--collation-server=utf8mb4_general_ci"};
}

pid_t SpawnServer(std::vector<std::string> args,
                  const std::filesystem::path& console) {
  // The pointers lead into the strings of `args`, a copy of its own, which must stay unchanged
  // until the exec.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string console_path = console.string();
  // Taken before the fork, because getpid() in the child would give the child's own pid.
  const pid_t test = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    DieWithTheTest(test);
    // What the server writes before its error log is open (warnings about
    // limits, say) goes there too, not into the test's output.
    int fd = ::open(console_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    ::execvp("mariadbd", argv.data());
    ::_exit(127);
  }
  // A failed exec is not visible here: the child ends with 127 and WaitUntilAnswering reaps it.
  return pid;
}

bool WaitUntilAnswering(const std::string& socket, pid_t& pid,
                        std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ConnectRoot(socket)) return true;
    // Setting -1 keeps KillServer from signalling a pid the kernel may have given to another
    // process. On a timeout the child is left running and `pid` stays valid for the caller.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::optional<std::string> RootQuery(const std::string& socket,
                                     const std::string& sql,
                                     std::string* error) {
  Conn m = ConnectRoot(socket, error);
  if (!m) return std::nullopt;
  if (mysql_query(m.get(), sql.c_str()) != 0) {
    if (error) *error = mysql_error(m.get());
    return std::nullopt;
  }
  std::string value;
  // A statement such as CREATE USER has no result set, so `value` stays "" and still counts as
  // success; an SQL NULL also reads as "".
  if (MYSQL_RES* res = mysql_store_result(m.get())) {
    if (MYSQL_ROW row = mysql_fetch_row(res); row && row[0]) value = row[0];
    mysql_free_result(res);
  }
  return value;
}

bool CreateTestAccount(const TestDbSettings& settings) {
  const std::string sql[] = {
      fmt::format("CREATE USER '{}'@'127.0.0.1' IDENTIFIED BY '{}'",
                  settings.user, settings.password),
      fmt::format("GRANT ALL PRIVILEGES ON *.* TO '{}'@'127.0.0.1'",
                  settings.user),
      "FLUSH PRIVILEGES"};
  for (const std::string& s : sql) {
    std::string error;
    if (!RootQuery(settings.socket, s, &error)) {
      ADD_FAILURE() << "setting up the test's own MariaDB: " << error;
      return false;
    }
  }
  return true;
}

void KillServer(pid_t& pid) {
  // kill() with 0 or -1 would signal the whole process group or every process it may reach.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::kill(pid, SIGCONT);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

OwnMariaDb::OwnMariaDb() {
  if (!InstallDataDirectory(dir_.path(), ProcessUserName())) return;
  settings_.host = "127.0.0.1";
  settings_.user = "catalog";
  settings_.password = "drill-password-7Qx";
  settings_.socket = (dir_.path() / "sock").string();
  // A port that was free a moment ago may be taken by the time the server
  // binds it; then try another.
  for (int attempt = 0; attempt < 5 && !ok_; ++attempt) {
    settings_.port = FreePort();
    ok_ = Launch() &&
          WaitUntilAnswering(settings_.socket, pid_, std::chrono::seconds(30));
    // A server that is up but not answering still holds the data directory, so it must go before
    // the next attempt.
    if (!ok_) KillServer(pid_);
  }
  if (!ok_) {
    ADD_FAILURE() << "the drill's own MariaDB did not start: "
                  << ReadFile(dir_.path() / "error.log");
    return;
  }
  // The server only counts as ok once its account exists too.
  ok_ = CreateTestAccount(settings_);
}

OwnMariaDb::~OwnMariaDb() { KillServer(pid_); }

bool OwnMariaDb::Launch() {
  // Run by root, mariadbd refuses to start without --user=root; for other users the option has no
  // effect.
  pid_ = SpawnServer(ServerArgs(dir_.path(), "root", settings_.port),
                     dir_.path() / "error.log");
  return pid_ > 0;
}

// Resume a paused server first: it does not act on SIGTERM while stopped, and the wait here has no
// deadline.
void OwnMariaDb::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Unlike the constructor, this keeps the port, so settings() handed out earlier stay valid.
bool OwnMariaDb::Start() {
  if (pid_ > 0) return true;
  if (Launch() &&
      WaitUntilAnswering(settings_.socket, pid_, std::chrono::seconds(30))) {
    return true;
  }
  ADD_FAILURE() << "the drill's own MariaDB did not start again: "
                << ReadFile(dir_.path() / "error.log");
  return false;
}
void OwnMariaDb::Pause() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);
  // The signal stops the threads one by one, some time after kill()
  // returns; a busy server would answer a statement or two meanwhile.
  const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    bool all_stopped = true;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      const std::string stat = ReadFile(task.path() / "stat");
      // The state follows the command name in parentheses.
      const size_t paren = stat.rfind(')');
      // In "1234 (mariadbd) S 1" the parenthesis is at 14 and the state at 16. The last one is
      // sought because a command name may contain ')'. An unreadable file gives '?', which counts
      // as running and leads to another pass.
      const char state = paren == std::string::npos || paren + 2 >= stat.size()
                             ? '?'
                             : stat[paren + 2];
      all_stopped = all_stopped && (state == 'T' || state == 't');
    }
    // If the directory cannot be listed the loop may see no thread and leave all_stopped true, so
    // `ec` is checked as well.
    if (all_stopped && !ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the drill's MariaDB did not stop on SIGSTOP";
}

void OwnMariaDb::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

}  // namespace test_support
