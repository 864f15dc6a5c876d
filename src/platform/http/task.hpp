#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::http {

// Everything of the server runs on one io_context per worker. Naming its
// executor type, instead of Asio's type-erased default, spares every
// awaited operation the erasure.
using Executor = boost::asio::io_context::executor_type;

// A coroutine on the server's io_context.
template <typename T = void>
using Task = boost::asio::awaitable<T, Executor>;

inline constexpr boost::asio::use_awaitable_t<Executor> kUseTask{};
// Awaits an operation for its error code and results instead of an
// exception: expected conditions (end of stream, cancelled) are no failure.
inline constexpr auto kAwait = boost::asio::as_tuple(kUseTask);

using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
using Acceptor =
    boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, Executor>;
using Timer = boost::asio::basic_waitable_timer<
    std::chrono::steady_clock,
    boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;

}  // namespace platform::http
