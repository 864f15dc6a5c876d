/*
 * Pairs a pipe with a thread that empties it, so that a process writing to it is not held up by a
 * full pipe while the test does something else.
 */
#include "support/pipe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace test_support {

Pipe::Pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  read = fds[0];
  write = fds[1];
}

Pipe::~Pipe() {
  CloseRead();
  CloseWrite();
}

void Pipe::CloseRead() {
  if (read >= 0) ::close(read);
  read = -1;
}

void Pipe::CloseWrite() {
  if (write >= 0) ::close(write);
  write = -1;
}

// thread_ is the last member, so the mutex, condition and text exist before the thread uses them.
Drain::Drain(int fd, size_t chunk, std::chrono::microseconds rest)
    : thread_([this, fd, chunk, rest] {
        std::vector<char> buf(chunk);
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
          {
            std::lock_guard lock(mu_);
            text_.append(buf.data(), static_cast<size_t>(n));
          }
          grown_.notify_all();
          if (rest.count() > 0) std::this_thread::sleep_for(rest);
        }
      }) {}

std::string Drain::Text() {
  // The join makes the unlocked read of text_ sound; it works once per object.
  thread_.join();
  return text_;
}

bool Drain::WaitFor(const std::function<bool(const std::string&)>& done,
                    std::chrono::seconds timeout) {
  std::unique_lock lock(mu_);
  return grown_.wait_for(lock, timeout, [&] { return done(text_); });
}

}  // namespace test_support
