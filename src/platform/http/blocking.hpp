#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <functional>
#include <thread>
#include <utility>

#include "platform/http/task.hpp"

namespace platform::http {

// Runs `work`, which may block for minutes (network, database), on a thread
// of its own, and resumes the awaiting coroutine on its own executor when
// the work is done. Meanwhile the io_context goes on serving other
// connections. An exception thrown by `work` is rethrown to the awaiter.
//
// Await it from a named variable, never as `co_await RunBlocking([..] {..})`:
// g++ 12 destroys the temporaries of a co_await expression that suspends a
// second time when the coroutine resumes, and the closure and the
// std::function made for the call are such temporaries:
//
//   auto import = RunBlocking([&] { count = RunImport(cookie); });
//   co_await std::move(import);
inline Task<> RunBlocking(std::function<void()> work) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<Executor>,
                              void(std::exception_ptr)>(
      [](auto handler, std::function<void()> job) {
        auto guard = asio::make_work_guard(
            asio::get_associated_executor(handler, asio::system_executor()));
        std::thread([handler = std::move(handler), job = std::move(job),
                     guard = std::move(guard)]() mutable {
          std::exception_ptr failure;
          try {
            job();
          } catch (...) {
            failure = std::current_exception();
          }
          job = nullptr;  // what it holds goes on this thread, not the loop's
          auto resume_on = guard.get_executor();
          asio::post(resume_on, [handler = std::move(handler), failure,
                                 guard = std::move(guard)]() mutable {
            std::move(handler)(failure);
          });
        }).detach();
      },
      kUseTask, std::move(work));
}

}  // namespace platform::http
