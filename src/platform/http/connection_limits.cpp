/*
 * Keeps a worker within its descriptor limit: one part works out how many connections fit, another
 * sorts accept errors, and the rest turns surplus clients away with a 503. The reserve descriptor
 * is given up for one accept and reopened afterwards.
 */
#include "platform/http/connection_limits.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <limits>
#include <string>

#include "platform/http/reply.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Descriptors a worker keeps for other things than connections: the
// console, the listener, the database pool, and the sockets and files of
// the imports that run.
constexpr rlim_t kReservedDescriptors = 128;

}  // namespace

size_t DescriptorBudget() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY) {
    // An unlimited or unreadable limit sets no bound.
    return std::numeric_limits<size_t>::max();
  }
  rlim_t open = limit.rlim_cur;
  // A small limit is halved instead, so the result never drops below 1: 1024 gives 896, 200 gives
  // 100. Both rules meet at 256, which gives 128.
  return static_cast<size_t>(open > 2 * kReservedDescriptors
                                 ? open - kReservedDescriptors
                                 : std::max<rlim_t>(open / 2, 1));
}

bool IsOutOfDescriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

bool IsTemporaryAcceptError(const error_code& ec) {
  return IsOutOfDescriptors(ec) || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted ||
         ec == asio::error::try_again || ec == asio::error::would_block;
}

void RefuseOverLimit(Socket& socket, size_t limit) {
  std::string reply = ClosingReply(Error::WithCode(
      503, fmt::format("The connection cannot be served because the limit of "
                       "{} concurrent connections is exceeded",
                       limit)));
  // A client that has already left makes the write fail; the socket is closed either way.
  error_code ignored;
  asio::write(socket, asio::buffer(reply), ignored);
  socket.close(ignored);
}

DescriptorReserve::~DescriptorReserve() {
  if (fd_ >= 0) ::close(fd_);
}

void DescriptorReserve::Keep() {
  // A failed open leaves fd_ negative, so a later call tries again.
  if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool DescriptorReserve::RefuseWith(Acceptor& acceptor, size_t limit) {
  if (fd_ < 0) return false;
  ::close(fd_);
  error_code ec;
  Socket socket(acceptor.get_executor());
  acceptor.accept(socket, ec);
  if (!ec) RefuseOverLimit(socket, limit);
  // RefuseOverLimit has closed the accepted socket by now, which frees a descriptor for this open.
  // If it still fails, the next call returns false until Keep succeeds.
  fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return !ec;
}

}  // namespace platform::http
