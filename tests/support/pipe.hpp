#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace test_support {

// A pipe whose ends close when the object goes, or earlier one by one. Both
// ends are close-on-exec: a service started with the write end as its
// standard output holds only the copy it was given, so the reader sees the
// end of the stream once that process and the test's own end are gone.
struct Pipe {
  int read = -1, write = -1;
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void CloseRead();
  void CloseWrite();
};

// Reads `fd` to its end on a thread of its own, `chunk` bytes at a time,
// resting `rest` after each read.
class Drain {
 public:
  explicit Drain(int fd, size_t chunk = 65536,
                 std::chrono::microseconds rest = std::chrono::microseconds(0));
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;
  // Waits for the end of the stream: every write end must be closed.
  std::string Text();
  // Waits until what has been read so far satisfies `done`, or `timeout`
  // has passed; whether it does.
  bool WaitFor(const std::function<bool(const std::string&)>& done,
               std::chrono::seconds timeout = std::chrono::seconds(20));

 private:
  std::mutex mu_;
  std::condition_variable grown_;
  std::string text_;  // under mu_ until the thread has ended
  std::thread thread_;
};

}  // namespace test_support
