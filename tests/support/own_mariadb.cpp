#include "support/own_mariadb.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/http_client.hpp"

namespace test_support {

namespace {

// Connects as root over the server's own socket (no password, as
// mariadb-install-db leaves it); nullptr when it does not answer.
MYSQL* ConnectRoot(const std::string& socket) {
  MYSQL* m = mysql_init(nullptr);
  unsigned timeout = 2;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  if (!mysql_real_connect(m, "localhost", "root", "", nullptr, 0,
                          socket.c_str(), 0)) {
    mysql_close(m);
    return nullptr;
  }
  return m;
}

}  // namespace

OwnMariaDb::OwnMariaDb() {
  const std::string data = (dir_.path() / "data").string();
  const std::string install = fmt::format(
      // A temporary directory of its own: bootstraps that run at once
      // must not meet in /tmp.
      "TMPDIR='{}' mariadb-install-db --no-defaults --datadir='{}' "
      "--user=\"$(id -un)\" --auth-root-authentication-method=normal "
      "--skip-test-db >'{}/install.log' 2>&1",
      dir_.path().string(), data, dir_.path().string());
  if (std::system(install.c_str()) != 0) {
    ADD_FAILURE() << "mariadb-install-db failed: "
                  << ReadFile(dir_.path() / "install.log");
    return;
  }
  settings_.host = "127.0.0.1";
  settings_.user = "catalog";
  settings_.password = "drill-password-7Qx";
  settings_.socket = (dir_.path() / "sock").string();
  // A port that was free a moment ago may be taken by the time the server
  // binds it; then try another.
  for (int attempt = 0; attempt < 5 && !ok_; ++attempt) {
    settings_.port = FreePort();
    ok_ = Launch() && WaitUntilAnswering();
    if (!ok_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  if (!ok_) {
    ADD_FAILURE() << "the drill's own MariaDB did not start: "
                  << ReadFile(dir_.path() / "error.log");
    return;
  }
  MYSQL* m = ConnectRoot(settings_.socket);
  const std::string sql[] = {
      fmt::format("CREATE USER 'catalog'@'127.0.0.1' IDENTIFIED BY '{}'",
                  settings_.password),
      "GRANT ALL PRIVILEGES ON *.* TO 'catalog'@'127.0.0.1'",
      "FLUSH PRIVILEGES"};
  for (const std::string& s : sql) {
    if (m == nullptr || mysql_query(m, s.c_str()) != 0) {
      ADD_FAILURE() << "setting up the drill's MariaDB: "
                    << (m ? mysql_error(m) : "no connection");
      ok_ = false;
      break;
    }
  }
  if (m) mysql_close(m);
}

OwnMariaDb::~OwnMariaDb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::kill(pid_, SIGCONT);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool OwnMariaDb::Launch() {
  const std::string data = (dir_.path() / "data").string();
  std::vector<std::string> args = {
      "mariadbd",
      "--no-defaults",
      "--datadir=" + data,
      "--user=root",
      "--bind-address=127.0.0.1",
      fmt::format("--port={}", settings_.port),
      "--socket=" + settings_.socket,
      "--tmpdir=" + dir_.path().string(),
      "--pid-file=" + (dir_.path() / "mariadbd.pid").string(),
      "--log-error=" + (dir_.path() / "error.log").string(),
      "--skip-name-resolve",
      "--skip-log-bin",
      "--innodb-buffer-pool-size=32M",
      "--max-connections=500",
      "--character-set-server=utf8mb4",
      "--collation-server=utf8mb4_general_ci"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execvp("mariadbd", argv.data());
    ::_exit(127);
  }
  return pid_ > 0;
}

bool OwnMariaDb::WaitUntilAnswering() {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (MYSQL* m = ConnectRoot(settings_.socket)) {
      mysql_close(m);
      return true;
    }
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void OwnMariaDb::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool OwnMariaDb::Start() {
  if (pid_ > 0) return true;
  if (Launch() && WaitUntilAnswering()) return true;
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
      const char state = paren == std::string::npos || paren + 2 >= stat.size()
                             ? '?'
                             : stat[paren + 2];
      all_stopped = all_stopped && (state == 'T' || state == 't');
    }
    if (all_stopped && !ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the drill's MariaDB did not stop on SIGSTOP";
}

void OwnMariaDb::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

}  // namespace test_support
