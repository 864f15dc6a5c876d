#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <functional>
#include <utility>

#include "platform/http/task.hpp"

namespace platform::http {

// Runs `work`, which may block for minutes (network, database), on one of
// the threads of `threads`, and resumes the awaiting coroutine on its own
// executor when the work is done. Meanwhile the io_context goes on serving
// other connections. No more works run at once than `threads` has threads;
// the others wait for a free one in the order they came. An exception
// thrown by `work` is rethrown to the awaiter.
//
// Await it from a named variable, never as
// `co_await RunBlockingOn(threads, [..] {..})`: g++ 12 destroys the
// temporaries of a co_await expression that suspends a second time when
// the coroutine resumes, and the closure and the std::function made for
// the call are such temporaries:
//
//   auto import = RunBlockingOn(threads, [&] { count = RunImport(cookie); });
//   co_await std::move(import);
inline Task<> RunBlockingOn(boost::asio::thread_pool& threads,
                            std::function<void()> work) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<Executor>,
                              void(std::exception_ptr)>(
      [&threads](auto handler, std::function<void()> job) {
        auto guard = asio::make_work_guard(
            asio::get_associated_executor(handler, asio::system_executor()));
        asio::post(threads, [handler = std::move(handler), job = std::move(job),
                             guard = std::move(guard)]() mutable {
          std::exception_ptr failure;
          try {
            job();
          } catch (...) {
            failure = std::current_exception();
          }
          job = nullptr;  // what it holds goes on this thread, not the loop's
          auto resume_on = guard.get_executor();
          // The failure is moved, not copied: this thread keeps no share
          // of the exception that the awaiter is about to read.
          asio::post(resume_on, [handler = std::move(handler),
                                 failure = std::move(failure),
                                 guard = std::move(guard)]() mutable {
            std::move(handler)(failure);
          });
        });
      },
      kUseTask, std::move(work));
}

}  // namespace platform::http
