#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>

#include "platform/http/task.hpp"

namespace platform::http {

// How many connections the open-files limit leaves room for, after the
// descriptors a worker keeps for other things.
size_t DescriptorBudget();

// The process or the system has no descriptor left to accept with.
bool IsOutOfDescriptors(const boost::system::error_code& ec);

// An accept that failed for a moment (descriptors, memory, a client that
// left early): accepting goes on after a pause.
bool IsTemporaryAcceptError(const boost::system::error_code& ec);

// Tells a connection beyond `limit` 503 and closes it.
void RefuseOverLimit(Socket& socket, size_t limit);

// A descriptor kept open on /dev/null, so that out of descriptors there is
// still one to accept a waiting connection with and tell it 503. Without it
// the waiting connection would make every accept fail at once, and the
// worker would spin while new clients wait unanswered.
//
// Not thread-safe: the io_context's thread only.
class DescriptorReserve {
 public:
  DescriptorReserve() = default;
  ~DescriptorReserve();
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  // Takes the reserve if it is not held, as after other work took its
  // descriptor.
  void Keep();
  // Out of descriptors with a connection waiting: frees the reserve to
  // accept it and tell it 503, then takes the reserve back. False when
  // there was no reserve or no connection.
  bool RefuseWith(Acceptor& acceptor, size_t limit);

 private:
  int fd_ = -1;
};

}  // namespace platform::http
