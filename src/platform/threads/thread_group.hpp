#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::threads {

// Runs before the start of thread `k` (from 0) of the group named `group`,
// and gives an errno value that the start then fails with as
// pthread_create would (EAGAIN: no more threads may be made), or 0 to go
// on. Tests make a start fail where they choose.
using StartSeam = std::function<int(std::string_view group, std::size_t k)>;

// The stack of each thread of a group. Their work is network and database
// calls (libcurl with TLS, the name resolver, MariaDB Connector/C), JSON
// reading, gunzipping and console lines. The deepest stack measured over
// every test of the service was 76 KiB, most of it the 64 KiB buffer of a
// gzip body (85 KiB under AddressSanitizer); the default stack of 8 MiB
// would reserve 8 MiB of address space for every lane of every import.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kStackBytes = std::size_t{1} << 20;
#else
inline constexpr std::size_t kStackBytes = std::size_t{256} << 10;
#endif

// The threads that serve one piece of work together (the lanes of a crawl,
// the stations of a store), each on a stack of kStackBytes: started at
// once and joined at once.
//
// Start starts all of them or none: when one cannot be started (no memory
// for its stack, no more threads allowed), those started already end
// without doing any work, are joined, and the failure is thrown. So an
// owner never has a thread running that it does not know of, and no
// joinable std::thread is ever destroyed (which ends the process).
//
// Not thread-safe: one owner starts and joins; the threads run the work.
class ThreadGroup {
 public:
  // `name` says whose threads these are when one cannot be started ("the
  // picture lanes"); `seam` runs before each start.
  explicit ThreadGroup(std::string name, StartSeam seam = {});
  // Joins the threads: whoever owns them must have told them to end.
  ~ThreadGroup() { Join(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Starts `count` threads, thread i running work(i). What `work` throws
  // goes to `on_failure`, on that thread; `on_failure` must not throw.
  // When a thread cannot be started, throws std::system_error ("cannot
  // start thread 3 of 8 of the picture lanes: Resource temporarily
  // unavailable") or std::bad_alloc, with no thread of the group left.
  // Called once.
  void Start(std::size_t count, std::function<void(std::size_t)> work,
             std::function<void(std::exception_ptr)> on_failure);

  // Waits until every thread has ended; the owner has told them to.
  void Join() noexcept;

 private:
  // What a thread is handed at its start.
  struct Launch {
    ThreadGroup* group;
    std::size_t index;
  };
  enum class Gate { kClosed, kOpen, kCancelled };

  static void* Run(void* launch);
  // Lets the threads started so far do their work, or end at once.
  void OpenGate(Gate gate);
  // Whether the thread is to do its work: waits for the gate to open.
  bool PassGate();

  const std::string name_;
  const StartSeam seam_;
  std::function<void(std::size_t)> work_;
  std::function<void(std::exception_ptr)> on_failure_;
  std::vector<Launch> launches_;  // one per thread, kept until it has ended
  std::vector<pthread_t> threads_;

  std::mutex mu_;
  std::condition_variable gate_opened_;
  Gate gate_ = Gate::kClosed;  // under mu_
};

}  // namespace platform::threads
