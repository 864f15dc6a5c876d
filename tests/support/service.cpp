/*
 * Runs the service binary as a child process and watches it from outside, through its wait status,
 * its port and its console output. The constructor fills the working directory, builds the
 * environment and arguments, and only then forks; the destructor kills the process group. Stdout()
 * is the one source for the banner, worker pids, request log and import summaries, and the waiting
 * methods read it again at each poll until their condition holds or their time is up.
 */
#include "support/service.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <thread>

#include "support/die_with_test.hpp"
#include "support/http_client.hpp"
#include "support/log_lines.hpp"
#include "support/test_db.hpp"

extern char** environ;

namespace test_support {
namespace {

// The extra lines come last, so they still belong to table [mysql].
std::string ConfigToml(const TestDbSettings& db, const ServiceOptions& o) {
  return fmt::format(
      "[mysql]\nhost = \"{}\"\nport = {}\nuser = \"{}\"\npassword = \"{}\"\n"
      "name = \"{}\"\nmax_idle_conns = 2\nmax_open_conns = {}\n"
      "conn_max_lifetime = 1\nconn_max_idle_time = 10\n{}",
      db.host, db.port, db.user, db.password,
      o.database.empty() ? db.name : o.database, o.max_open_conns,
      o.mysql_extra);
}

}  // namespace

Service::Service(ServiceOptions options) {
  if (options.work_dir) dir_ = options.work_dir;
  if (options.dotenv) dir_->WriteFile(".env", *options.dotenv);
  if (options.database_settings) {
    // Every process of the service opens the database before anything else.
    if (auto db = options.server ? options.server : FindTestDb()) {
      dir_->WriteFile("config/config.toml", ConfigToml(*db, options));
    } else {
      ADD_FAILURE() << kNoTestDbMessage;
    }
  }

  // Runs after .env and the settings are written, so it may replace either.
  if (options.prepare) options.prepare(*dir_);

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // Splits at the first "=" only: "A=b=c" gives name A and value "b=c".
    size_t eq = entry.find('=');
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : env) env_texts.push_back(name + "=" + value);
  // These pointers lead into env_texts, which must stay unchanged until the fork.
  std::vector<char*> envp;
  for (auto& t : env_texts) envp.push_back(t.data());
  envp.push_back(nullptr);

  // Strings for the child are built before the fork: another thread of the test may hold the
  // heap's lock at that moment, and an allocation in the child could then hang.
  std::string binary = CATALOG_IMPORT_BINARY;
  std::string argv0 = options.argv0.empty() ? binary : options.argv0;
  char* argv[] = {argv0.data(), nullptr};
  std::string out_path = (own_.path() / "stdout.txt").string();
  std::string err_path = (own_.path() / "stderr.txt").string();
  std::string work_dir = dir_->path().string();

  int terminal_side = -1;
  if (options.stdout_on_terminal) {
    winsize size{.ws_row = 50, .ws_col = 200, .ws_xpixel = 0, .ws_ypixel = 0};
    if (openpty(&terminal_, &terminal_side, nullptr, nullptr, &size) != 0) {
      // Without a terminal both stay -1, so the child writes to the file and Stdout() reads it
      // there.
      terminal_ = terminal_side = -1;
    }
  }
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // An empty list leaves an empty mask, which the kernel refuses; as that result is ignored, the
  // child keeps the test's own CPUs.
  for (int cpu : options.cpus) CPU_SET(cpu, &cpus);

  const pid_t test = ::getpid();
  // The child leads a process group of its own, which lets the destructor reach the workers too
  // without killing the test.
  pid_ = ::fork();
  if (pid_ == 0) {
    DieWithTheTest(test);
    ::setpgid(0, 0);
    (void)sched_setaffinity(0, sizeof cpus, &cpus);
    if (options.address_space_bytes) {
      const rlimit limit{*options.address_space_bytes,
                         *options.address_space_bytes};
      // The exit code tells which step failed: 125 the limit, 126 the directory, 127 the exec.
      // WaitForExit() gives the raw wait status, so 127 shows there as 127 * 256 = 32512.
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(125);
    }
    if (::chdir(work_dir.c_str()) != 0) ::_exit(126);
    int out = terminal_side >= 0 ? terminal_side
                                 : ::open(out_path.c_str(),
                                          O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    if (options.stdout_fd && *options.stdout_fd >= 0) {
      ::dup2(*options.stdout_fd, STDOUT_FILENO);
    } else if (options.stdout_fd) {
      ::close(STDOUT_FILENO);
    }
    // Comes after the choices above, so standard error follows wherever standard output finally
    // went.
    if (options.stderr_on_stdout) ::dup2(STDOUT_FILENO, STDERR_FILENO);
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
  // While the test held this side open, reading the master would never report that the service's
  // side has closed.
  if (terminal_side >= 0) ::close(terminal_side);
}

Service::~Service() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    // WaitForExit() may have reaped the parent already; the group kill still goes out for workers
    // that outlive it.
    if (!exited_) ::waitpid(pid_, nullptr, 0);
  }
  if (terminal_ >= 0) ::close(terminal_);
}

// A terminal's output can be read only once, so each call adds what is waiting to terminal_text_
// and returns the whole; the zero poll time keeps it from blocking.
std::string Service::Stdout() const {
  if (terminal_ < 0) return ReadFile(own_.path() / "stdout.txt");
  char buf[65536];
  while (true) {
    pollfd p{terminal_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    ssize_t n = ::read(terminal_, buf, sizeof buf);
    if (n <= 0) break;
    terminal_text_.append(buf, static_cast<size_t>(n));
  }
  return terminal_text_;
}

std::string Service::Stderr() const {
  return ReadFile(own_.path() / "stderr.txt");
}

HttpReply Service::Import(int port, std::chrono::seconds timeout) {
  HttpConnection conn(port);
  conn.Send("GET /data HTTP/1.1\r\nHost: x\r\n\r\n");
  HttpReply reply = conn.Read(false, timeout);
  // Only replies of 200 count, as in ImportsLogged(). Two overlapping imports get the targets 1
  // and 2, whichever is answered first.
  if (reply.status == 200) WaitForImportsLogged(++imports_answered_);
  return reply;
}

// Returns silently after 20 seconds, so the caller must still check the summaries.
void Service::WaitForSummaries(size_t n) const {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ImportSummaries().size() < n &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Service::WaitForImportsLogged(size_t n) const {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ImportsLogged() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

size_t Service::ImportsLogged() const {
  static const std::regex colour("\x1b\\[[0-9;]*m");
  // The blank after /data keeps out longer paths such as /database. Colours are stripped first
  // because they would break up the match.
  static const std::regex answered(R"(^.* \| 200 \|.*\| GET +\| /data )");
  size_t n = 0;
  for (const std::string& line : RequestLines(Stdout())) {
    n += std::regex_search(std::regex_replace(line, colour, ""), answered);
  }
  return n;
}

std::vector<std::string> Service::ImportSummaries() const {
  static const std::regex summary(
      R"((import: .*, in )[0-9.]+(ns|µs|ms|s|m[0-9.]+s))");
  std::vector<std::string> lines;
  const std::string out = Stdout();
  for (std::sregex_iterator it(out.begin(), out.end(), summary), end; it != end;
       ++it) {
    // "import: 5 new, in 1.25s" becomes "import: 5 new, in *", so runs can be compared.
    lines.push_back((*it)[1].str() + "*");
  }
  return lines;
}

bool Service::WaitForStdout(const std::string& text,
                            std::chrono::seconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stdout().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool Service::WaitUntilServing(int port, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The banner comes first: otherwise another program holding the port could pass for the service.
  // The deadline is set before this wait, so both share one time-out.
  if (!WaitForStdout("Child PIDs", timeout)) return false;
  while (std::chrono::steady_clock::now() < deadline) {
    HttpConnection probe(port);
    if (probe.connected()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Once this has returned a status the parent is reaped; a further call finds no child and gives
// nothing after its full time-out.
std::optional<int> Service::WaitForExit(std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      exited_ = true;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::vector<pid_t> Service::ChildPids() const {
  std::string out = Stdout();
  // Colour sequences, when present, are not digits or commas.
  std::vector<pid_t> pids;
  size_t at = out.find("Child PIDs:");
  if (at == std::string::npos) return pids;
  size_t end = out.find("\n\n", at);
  if (end == std::string::npos) end = out.find("\n\x1b[0m\n", at);
  // 11 is the length of "Child PIDs:". The block ends at an empty line, plain or holding just a
  // colour reset.
  std::string block = out.substr(
      at + 11, end == std::string::npos ? std::string::npos : end - at - 11);
  // Colour sequences hold digits: left in, "\x1b[90m" would add a pid 90.
  block = std::regex_replace(block, std::regex("\x1b\\[[0-9;]*m"), "");
  std::regex number("[0-9]+");
  for (auto it = std::sregex_iterator(block.begin(), block.end(), number);
       it != std::sregex_iterator(); ++it) {
    pids.push_back(std::stoi(it->str()));
  }
  return pids;
}

ServiceOptions OnPort(int port, std::vector<int> cpus) {
  ServiceOptions o;
  o.env["PORT"] = std::to_string(port);
  o.cpus = std::move(cpus);
  return o;
}

std::unique_ptr<Service> StartServing(ServiceOptions options, int* port) {
  for (int attempt = 1;; ++attempt) {
    options.env["PORT"] = std::to_string(*port);
    auto service = std::make_unique<Service>(options);
    if (service->WaitUntilServing(*port)) return service;
    const std::string err = service->Stderr();
    // Only a port already in use is worth another try, at most three in all; the failed service is
    // destroyed before the next one starts.
    if (attempt == 3 ||
        err.find("Address already in use") == std::string::npos) {
      ADD_FAILURE() << "the service does not serve on port " << *port << ":\n"
                    << err;
      return nullptr;
    }
    *port = FreePort();
  }
}

void ServeWithWorkers(Service& s, int port, size_t workers,
                      std::vector<pid_t>* children) {
  ASSERT_TRUE(s.WaitUntilServing(port)) << s.Stderr();
  *children = s.ChildPids();
  // A failed ASSERT returns from this function only, and needs it to be void, hence the result
  // through `children`.
  ASSERT_EQ(children->size(), workers) << s.Stdout();
}

// Splits at the first empty line: "banner\n\na\n" leaves "a\n" to be cut into lines.
std::vector<std::string> RequestLines(const std::string& out) {
  size_t end = out.find("\n\n");
  return end == std::string::npos ? std::vector<std::string>()
                                  : SplitLines(out.substr(end + 2));
}

}  // namespace test_support
