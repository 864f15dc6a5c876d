#pragma once

#include <chrono>
#include <cstddef>

#include "platform/http/server_settings.hpp"
#include "platform/http/task.hpp"

namespace platform::http {

class ServedConnections;

// One connection being served, on its server's list while it lasts, so
// that the deadline watch can cut off a client that takes too long.
struct ServedConnection {
  using Clock = std::chrono::steady_clock;

  // The connection was counted at its accept (ServedConnections::
  // CountAccepted); it is uncounted when this goes.
  ServedConnection(ServedConnections& list, Socket& socket,
                   const ServerSettings& settings);
  ~ServedConnection();
  ServedConnection(const ServedConnection&) = delete;
  ServedConnection& operator=(const ServedConnection&) = delete;

  void ExpireIn(std::chrono::milliseconds time) {
    deadline = Clock::now() + time;
  }
  void NoDeadline() { deadline = Clock::time_point::max(); }

  ServedConnections& list;
  Socket& socket;
  const ServerSettings& settings;
  ServedConnection* prev = nullptr;
  ServedConnection* next = nullptr;
  Clock::time_point deadline = Clock::time_point::max();
  // Set by the watch, which cancels what the connection awaits.
  bool timed_out = false;
};

// The connections a server serves now: counted from their accept and
// listed while they are served, so that one watch keeps every deadline. A
// timer of each connection's own would cost it memory and a re-arm per
// request.
//
// Not thread-safe: only the io_context's thread touches it.
class ServedConnections {
 public:
  ServedConnections() = default;
  ServedConnections(const ServedConnections&) = delete;
  ServedConnections& operator=(const ServedConnections&) = delete;

  // Counted at the accept, not when the connection's coroutine first runs,
  // so that a burst of accepts cannot overshoot the limit.
  void CountAccepted() { ++count_; }
  size_t count() const { return count_; }

  // Every `period`, cuts off each connection whose deadline has passed by
  // cancelling what it awaits. Runs until its io_context stops.
  Task<> WatchDeadlines(std::chrono::milliseconds period);

 private:
  friend struct ServedConnection;
  ServedConnection* head_ = nullptr;
  size_t count_ = 0;
};

// How often the deadlines are looked at: a tenth of the shortest time-out,
// so that one is late by no more than that.
std::chrono::milliseconds WatchPeriod(const ServerSettings& settings);

}  // namespace platform::http
