#include "platform/http/prefork.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/http/banner.hpp"
#include "platform/http/colour.hpp"
#include "platform/http/parent_signals.hpp"
#include "platform/log/console.hpp"
#include "platform/log/logger.hpp"
#include "platform/text/text.hpp"

extern char** environ;

namespace platform::http {
namespace {

namespace asio = boost::asio;

constexpr auto kWatchPeriod = std::chrono::milliseconds(500);
constexpr auto kListenFailureDelay = std::chrono::milliseconds(100);
// How long the parent waits for its workers to end once it has signalled
// them, and once more after SIGKILL for those that did not: a worker dies
// of either at once, unless it is stopped or stuck in the kernel.
constexpr auto kEndGrace = std::chrono::seconds(2);

// The CPUs this process may run on, in ascending order.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
  }
  if (cpus.empty()) cpus.push_back(0);
  return cpus;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// argv[0] as the program to start: as given when it names a directory,
// else looked up on PATH.
Error ResolveExecutable(const std::string& name, std::string& path) {
  if (name.find('/') != std::string::npos) {
    path = name;
    return {};
  }
  // PATH is the exec lookup's own, as execvp reads it, not a setting of
  // the service.
  const char* search = std::getenv("PATH");
  std::string_view dirs = search ? search : "";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (!name.empty() && IsExecutableFile(candidate)) {
      path = candidate;
      return {};
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Error(
      fmt::format("exec: \"{}\": executable file not found in $PATH", name));
}

bool StartsWith(const char* entry, const std::string& prefix) {
  return std::strncmp(entry, prefix.c_str(), prefix.size()) == 0;
}

// The environment of this process as it is now, with the worker marker and
// the parent's pid.
std::vector<std::string> WorkerEnvironment() {
  std::string marker_prefix = std::string(kWorkerMarker) + "=";
  std::string parent_prefix = std::string(kParentPid) + "=";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!StartsWith(*e, marker_prefix) && !StartsWith(*e, parent_prefix)) {
      env.emplace_back(*e);
    }
  }
  env.push_back(marker_prefix + "1");
  env.push_back(parent_prefix + std::to_string(::getpid()));
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}

// In the child of StartWorker: becomes the worker, or reports on
// `report` why the exec failed. Only async-signal-safe calls between fork
// and exec.
[[noreturn]] void ExecWorker(const ParentSignals::ForkGuard& guard,
                             const std::string& path, char* const* argv,
                             char* const* envp, int cpu, int report) {
  guard.InChild();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)sched_setaffinity(0, sizeof set, &set);
  int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
  // Nothing the parent opened (database connections) passes on.
  (void)::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  ::execve(path.c_str(), argv, envp);
  int err = errno;
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// Starts one worker pinned to `cpu`. The child reports a failed exec over
// a close-on-exec pipe, so an exec that fails is an error here, not a
// worker that ends at once.
Error StartWorker(const ParentSignals& signals, const std::string& path,
                  char* const* argv, char* const* envp, int cpu, pid_t& pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return SystemError("pipe", errno);
  int fork_errno = 0;
  {
    const ParentSignals::ForkGuard guard(signals);
    pid = ::fork();
    if (pid == 0) ExecWorker(guard, path, argv, envp, cpu, report[1]);
    fork_errno = errno;
  }
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return SystemError("fork/exec " + path, fork_errno);
  }
  ::close(report[1]);
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    int status;
    ::waitpid(pid, &status, 0);
    return SystemError("fork/exec " + path, exec_errno);
  }
  return {};
}

// Signals the workers that have not been reaped: the pid of one that has
// may already belong to another process.
void SignalWorkers(const std::vector<pid_t>& workers, int signal) {
  for (pid_t pid : workers) {
    if (::kill(pid, signal) != 0 && errno != ESRCH) {
      log::Log("prefork: failed to kill child: " + ErrnoText(errno));
    }
  }
}

// Reaps every worker that has ended, and takes it off `workers`.
void ReapEnded(std::vector<pid_t>& workers) {
  int status = 0;
  pid_t ended;
  while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0 ||
         (ended < 0 && errno == EINTR)) {
    if (ended > 0) std::erase(workers, ended);
  }
}

// Waits until `workers` have all been reaped, at most until `deadline`.
void ReapUntil(ParentSignals& signals, std::vector<pid_t>& workers,
               std::chrono::steady_clock::time_point deadline) {
  ReapEnded(workers);
  while (!workers.empty()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    signals.Wait(left);
    ReapEnded(workers);
  }
}

// Ends the workers with `signal`, then with SIGKILL those that are still
// there after kEndGrace, and waits for them as long again: once they are
// reaped, their listening sockets are closed, so the parent that exits
// after this leaves nothing of the service on the port.
void EndWorkers(ParentSignals& signals, std::vector<pid_t>& workers,
                int signal) {
  SignalWorkers(workers, signal);
  ReapUntil(signals, workers, std::chrono::steady_clock::now() + kEndGrace);
  if (workers.empty() || signal == SIGKILL) return;
  SignalWorkers(workers, SIGKILL);
  ReapUntil(signals, workers, std::chrono::steady_clock::now() + kEndGrace);
}

// The worker whose end the parent saw first, and how it ended.
struct Ended {
  pid_t pid = -1;
  int status = 0;
};

// Waits until a worker ends or a stop signal comes. A stop seen together
// with a worker's end wins: a terminal's interrupt reaches every process of
// the service at once, and the workers it ends are part of that stop.
Error WaitForWorkers(ParentSignals& signals, Ended& ended) {
  while (signals.stop_signal() == 0) {
    ended.pid = ::waitpid(-1, &ended.status, WNOHANG);
    if (ended.pid > 0) return {};
    if (ended.pid < 0 && errno != EINTR) return SystemError("wait", errno);
    signals.Wait();
  }
  return {};
}

// How a process ended, in the words the supervisor reports.
std::string OutcomeText(int status) {
  if (WIFEXITED(status))
    return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = strsignal(WTERMSIG(status));
    std::string outcome =
        "signal: " +
        text::Lower(name ? name : fmt::format("signal {}", WTERMSIG(status)));
    if (WCOREDUMP(status)) outcome += " (core dumped)";
    return outcome;
  }
  return fmt::format("unknown status {}", status);
}

// A worker may hold many connections: as many descriptors as allowed.
// Raised in the parent as well, so that the workers start with it.
void RaiseDescriptorLimit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The system's most pending connections for a listener: a burst of
// clients beyond a shorter queue is dropped and has to retry.
int ListenBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int backlog = 0;
  if (in >> backlog && backlog > 0) return backlog;
  return SOMAXCONN;
}

// What a socket bound to the service's port is for.
enum class PortUse {
  // Address reuse only, let go at once: refused where another instance
  // serves the port.
  kProbe,
  // Port reuse only, never listening, kept by the parent: refuses every
  // probe while the parent lives, and lets its workers bind beside it.
  kClaim,
  // A worker's: address and port reuse, listening.
  kListen,
};

// A socket bound to `address` ("host:port" or ":port"), TCP over IPv4, as
// `use` wants it.
Error OpenListener(std::string_view address, PortUse use, int& fd) {
  std::string what = fmt::format("listen tcp4 {}", address);
  size_t colon = address.rfind(':');
  std::string host(colon == std::string_view::npos ? ""
                                                   : address.substr(0, colon));
  std::string port(colon == std::string_view::npos ? address
                                                   : address.substr(colon + 1));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(),
                             port.c_str(), &hints, &found);
      rc != 0) {
    return Error(what, Error(::gai_strerror(rc)));
  }
  sockaddr_in bound{};
  std::memcpy(&bound, found->ai_addr, sizeof bound);
  ::freeaddrinfo(found);

  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(what, SystemError("socket", errno));
  int on = 1;
  auto fail = [&](const char* step) {
    int err = errno;
    ::close(fd);
    fd = -1;
    return Error(what, SystemError(step, err));
  };
  // A claim has no address reuse: with it, a probe could bind beside a
  // socket that does not listen.
  if ((use != PortUse::kClaim &&
       ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
      (use != PortUse::kProbe &&
       ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)) {
    return fail("setsockopt");
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0)
    return fail("bind");
  if (use == PortUse::kListen && ::listen(fd, ListenBacklog()) != 0) {
    return fail("listen");
  }
  return {};
}

// Makes the port this instance's. A bind without port reuse first: a port
// that another running instance serves refuses it, where the workers'
// binds with reuse would quietly join that instance and take part of its
// traffic. Then a claim that the parent keeps while it lives, so that an
// instance started at the same moment, whose probe comes before this
// one's workers have bound, is refused too. The claim never listens, so no
// connection reaches it.
Error ClaimPort(std::string_view address, int& claim) {
  int probe = -1;
  if (Error err = OpenListener(address, PortUse::kProbe, probe)) return err;
  ::close(probe);
  return OpenListener(address, PortUse::kClaim, claim);
}

// The banner, once every worker has started.
void WriteBanner(const Server& server, std::string_view address,
                 const std::vector<pid_t>& workers, bool colour) {
  std::string_view port = address.substr(address.rfind(':') + 1);
  std::string banner = BannerText({.port = std::string(port),
                                   .handler_count = server.handler_count(),
                                   .pid = ::getpid(),
                                   .child_pids = workers},
                                  colour);
  (void)log::Stdout().Write(banner);  // a lost banner must not stop the service
}

Error RunParent(const Server& server, std::string_view address,
                std::span<char* const> argv, bool colour) {
  int claim = -1;  // kept for the parent's life; it goes with the process
  if (Error err = ClaimPort(address, claim)) return Error("prefork", err);
  std::vector<std::string> args(argv.begin(), argv.end());
  if (args.empty()) args.emplace_back("");
  std::vector<char*> arg_pointers = Pointers(args);
  std::vector<std::string> env = WorkerEnvironment();
  std::vector<char*> env_pointers = Pointers(env);

  ParentSignals signals;
  if (Error err = signals.Install()) return Error("prefork", err);
  std::vector<pid_t> workers;
  std::string path;
  Error start_err = ResolveExecutable(args[0], path);
  for (int cpu : start_err ? std::vector<int>() : AllowedCpus()) {
    if (signals.stop_signal() != 0) break;
    pid_t pid = 0;
    start_err = StartWorker(signals, path, arg_pointers.data(),
                            env_pointers.data(), cpu, pid);
    if (start_err) break;
    workers.push_back(pid);
  }
  Ended ended;
  Error wait_err;
  if (!start_err && signals.stop_signal() == 0) {
    WriteBanner(server, address, workers, colour);
    wait_err = WaitForWorkers(signals, ended);
  }
  // A stop comes first: whoever sent it waits for the service to end by
  // that signal, as it did before the parent handled it, and for the port
  // to be free.
  if (int stop = signals.stop_signal(); stop != 0) {
    EndWorkers(signals, workers, SIGTERM);
    EndBySignal(stop);
  }
  std::erase(workers, ended.pid);
  EndWorkers(signals, workers, SIGKILL);
  if (start_err) {
    return Error("failed to start a child prefork process, error", start_err);
  }
  if (wait_err) return wait_err;
  return Error(OutcomeText(ended.status));
}

Error RunWorker(Server& server, std::string_view address) {
  int fd = -1;
  if (Error err = OpenListener(address, PortUse::kListen, fd)) {
    std::this_thread::sleep_for(kListenFailureDelay);
    return Error("prefork", err);
  }
  asio::io_context io(1);
  Acceptor acceptor(io.get_executor(), asio::ip::tcp::v4(), fd);
  Error result;
  asio::co_spawn(io, server.Serve(acceptor),
                 [&](std::exception_ptr failure, Error err) {
                   result = err;
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       result = Error("serve", Error(e.what()));
                     }
                   }
                   io.stop();
                 });
  io.run();
  return result;
}

// Exits the process with status 1 within kWatchPeriod of the parent's end.
// Nothing in it throws but the flush, and a throw there must not keep the
// worker alive: it leaves all the same.
void WatchParent(pid_t parent) noexcept {
  // Compared with the parent's pid, not with 1: under a subreaper the
  // orphan is adopted by another process.
  while (::getppid() == parent) std::this_thread::sleep_for(kWatchPeriod);
  try {
    // What this worker logged last still goes out, briefly: the worker
    // must be gone within the watch's deadline.
    platform::log::FlushConsole(std::chrono::milliseconds(100));
  } catch (...) {
    // Leaving matters more than the last lines.
  }
  ::_exit(1);
}

}  // namespace

void StartWorkerWatchdog() {
  if (!IsWorker()) return;
  // The parent names itself: a pid read here with getppid() would already
  // be the adopter's if the parent died while this worker was starting.
  // Read from the environment, as the marker is: both are this layer's
  // protocol with the workers it starts, not settings of the service.
  pid_t parent = 0;
  if (const char* text = std::getenv(kParentPid)) parent = std::atoi(text);
  if (parent <= 0) parent = ::getppid();
  try {
    std::thread([parent] { WatchParent(parent); }).detach();
  } catch (const std::system_error& e) {
    // A worker that cannot watch its parent would outlive it.
    log::Log(std::string("prefork: cannot watch the parent process: ") +
             e.what());
    std::exit(1);
  }
}

bool IsWorker() {
  // The parent sets the marker in each worker's environment; it is no
  // setting of the service.
  const char* marker = std::getenv(kWorkerMarker);
  return marker != nullptr && std::strcmp(marker, "1") == 0;
}

Error ListenPrefork(Server& server, std::string_view address,
                    std::span<char* const> argv, bool colour) {
  RaiseDescriptorLimit();
  if (IsWorker()) return RunWorker(server, address);
  return RunParent(server, address, argv, colour);
}

}  // namespace platform::http
