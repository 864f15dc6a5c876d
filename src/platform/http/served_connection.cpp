/*
 * Keeps connections on a doubly linked list that runs through the connections themselves, and lets
 * one timer loop expire their deadlines. The loop awaits only between walks, so no connection can
 * unlink itself during one.
 */
#include "platform/http/served_connection.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

namespace platform::http {

ServedConnection::ServedConnection(ServedConnections& list, Socket& socket,
                                   const ServerSettings& settings)
    : list(list), socket(socket), settings(settings), next(list.head_) {
  if (next != nullptr) next->prev = this;
  list.head_ = this;
}

ServedConnection::~ServedConnection() {
  if (prev != nullptr) prev->next = next;
  if (next != nullptr) next->prev = prev;
  if (list.head_ == this) list.head_ = next;
  --list.count_;
}

Task<> ServedConnections::WatchDeadlines(std::chrono::milliseconds period) {
  Timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(kAwait);
    if (ec) co_return;
    auto now = ServedConnection::Clock::now();
    for (ServedConnection* c = head_; c != nullptr; c = c->next) {
      if (c->deadline > now) continue;
      c->timed_out = true;
      // Without this every later round would cancel again, hitting whatever the connection awaits
      // next.
      c->NoDeadline();
      boost::system::error_code ignored;
      c->socket.cancel(ignored);
    }
  }
}

std::chrono::milliseconds WatchPeriod(const ServerSettings& settings) {
  auto shortest = std::min({settings.header_timeout, settings.body_timeout,
                            settings.idle_timeout, settings.send_timeout});
  // The default time-outs give 60 s / 10 = 6 s, cut to 1 s; a shortest one of 20 ms gives 2 ms,
  // raised to 5 ms.
  return std::clamp<std::chrono::milliseconds>(
      shortest / 10, std::chrono::milliseconds(5), std::chrono::seconds(1));
}

}  // namespace platform::http
