#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <functional>
#include <thread>

#include "platform/http/task.hpp"

namespace platform::http {

// Runs `work`, which may block for minutes (network, database), on a thread
// of its own, and resumes the awaiting coroutine on its own executor when
// the work is done. Meanwhile the io_context goes on serving other
// connections. An exception thrown by `work` is rethrown to the awaiter.
inline Task<> RunBlocking(std::function<void()> work) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<Executor>,
                                void(std::exception_ptr)>(
      [executor, work = std::move(work)](auto handler) mutable {
        auto guard = asio::make_work_guard(executor);
        std::thread([handler = std::move(handler), work = std::move(work),
                     guard = std::move(guard)]() mutable {
          std::exception_ptr failure;
          try {
            work();
          } catch (...) {
            failure = std::current_exception();
          }
          auto resume_on = guard.get_executor();
          asio::post(resume_on, [handler = std::move(handler), failure,
                                 guard = std::move(guard)]() mutable {
            std::move(handler)(failure);
          });
        }).detach();
      },
      kUseTask);
}

}  // namespace platform::http
