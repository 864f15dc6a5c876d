#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

namespace test_support {

namespace {

// Test ports come from below the kernel's range for outgoing connections
// (32768 and up by default), so that no connection of a test running
// beside this one (to MariaDB, to a fixture) can take a port between its
// pick and its bind.
constexpr int kFirstTestPort = 10000;
constexpr int kLastTestPort = 32767;

// Where the test processes of this machine (two clones' runs side by side
// included) mark the ports they have handed out: a lock file a port, held
// (flock) for as long as the process that took it lives.
constexpr const char* kReservations = "/tmp/catalog-import-test-ports";

// Whether `port` can be bound on every address now: what the service does.
bool CanBind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

// The reservation file of `port`, open; -1 when it cannot be made.
int OpenReservation(int port) {
  ::mkdir(kReservations, 01777);
  const std::string path =
      std::string(kReservations) + "/" + std::to_string(port);
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
}

// Marks `port` as this process's for the rest of its life; false when
// another live process has marked it. The descriptor is never closed: the
// mark goes with the process.
bool Reserve(int port) {
  int fd = OpenReservation(port);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;
}

}  // namespace

int FreePort() {
  static std::mutex mu;
  static std::set<int> handed;  // this process's, never handed twice
  static std::mt19937 random(std::random_device{}() ^
                             static_cast<unsigned>(::getpid()));
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> pick(kFirstTestPort, kLastTestPort);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = pick(random);
    if (handed.contains(port) || !Reserve(port)) continue;
    handed.insert(port);  // reserved now: kept out of later picks either way
    if (CanBind(port)) return port;
  }
  ADD_FAILURE() << "no free test port between " << kFirstTestPort << " and "
                << kLastTestPort;
  return kLastTestPort;
}

DefaultPortTurn::DefaultPortTurn() : fd_(OpenReservation(kPort)) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "port " << kPort << " was not free for 5 minutes";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(fd_, 0) << "no reservation file for port " << kPort;
}

DefaultPortTurn::~DefaultPortTurn() {
  if (fd_ >= 0) ::close(fd_);  // the lock goes with the descriptor
}

std::string HttpReply::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

bool HttpReply::HasHeader(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

HttpConnection::HttpConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // Marks the connection as failed for connected() and keeps the destructor from closing the
    // descriptor twice.
    fd_ = -1;
  }
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpConnection::Send(const std::string& bytes) {
  size_t sent = 0;
  // send may take only part of the bytes, so the loop resumes at `sent`; MSG_NOSIGNAL turns a
  // closed peer into an error return instead of a SIGPIPE that would end the test program.
  while (sent < bytes.size()) {
    ssize_t n =
        ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool HttpConnection::Fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // poll takes a negative timeout as "wait forever", so a deadline already passed has to end here.
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

HttpReply HttpConnection::Read(bool head_request,
                               std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  HttpReply reply;
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) {
      ADD_FAILURE() << "no complete reply header; got: " << pending_;
      return reply;
    }
  }
  // Keeps the CRLF of the last header line, so the loop below finds one after every line; the
  // erase also drops the blank line. With "\r\n\r\n" at 40, head is 42 bytes and 44 leave
  // pending_.
  std::string head = pending_.substr(0, end + 2);
  pending_.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  reply.status =
      std::atoi(status_line.substr(status_line.find(' ') + 1).c_str());
  for (size_t at = line_end + 2; at < head.size();) {
    size_t eol = head.find("\r\n", at);
    std::string line = head.substr(at, eol - at);
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    reply.headers.emplace_back(line.substr(0, colon), value);
    at = eol + 2;
  }
  // A reply to HEAD may announce a length but carries no body, so waiting for it would run into
  // the deadline. Without Content-Length, strtoul reads "" as 0 and the body stays empty.
  size_t length =
      head_request
          ? 0
          : std::strtoul(reply.Header("Content-Length").c_str(), nullptr, 10);
  while (pending_.size() < length) {
    if (!Fill(deadline)) {
      ADD_FAILURE() << "reply body cut short";
      break;
    }
  }
  reply.body = pending_.substr(0, length);
  pending_.erase(0, std::min(length, pending_.size()));
  return reply;
}

bool HttpConnection::ClosedByPeer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    // Waits in 50 ms slices so the deadline is checked again between them.
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

HttpReply Fetch(int port, const std::string& method, const std::string& target,
                const std::string& body) {
  HttpConnection conn(port);
  EXPECT_TRUE(conn.connected()) << "cannot connect to port " << port;
  std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // A POST without a body still announces length 0.
  if (!body.empty() || method == "POST") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  conn.Send(request);
  return conn.Read(method == "HEAD");
}

}  // namespace test_support
