#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/log/entry_sink.hpp"

namespace platform::log {

// Writes whole entries to one file descriptor. Every entry goes out in a
// single write(2), so entries written by several threads, or by several
// processes sharing the descriptor, interleave only whole. Attached to a
// console, it hands the entries to the console's thread instead, tagged
// with its descriptor.
//
// Thread-safe: entries are written under mu_; the console is swapped
// atomically.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes `entry` exactly as given. A short write (a pipe that is nearly
  // full) is completed by further writes of the rest. Through a console it
  // only queues the entry (as `keep` says) and never fails: the console
  // reports its own failures.
  Error Write(std::string_view entry, Keep keep = Keep::kWhenStuck);

  // Sends every later entry through `console` (nullptr: directly again).
  // The console must outlive every Write that may still use it.
  void Attach(EntrySink* console) { console_.store(console); }
  // Where the entries go now; nullptr while they are written directly.
  EntrySink* console() const { return console_.load(); }

  int fd() const { return fd_; }

 private:
  int fd_;
  std::atomic<EntrySink*> console_{nullptr};
  std::mutex mu_;
};

// The process-wide writers of standard output and standard error.
LineWriter& Stdout();
LineWriter& Stderr();

// An entry held for its writer until later (see Lines).
struct HeldEntry {
  LineWriter* writer;
  std::string text;
};

// Writes `entries` in their order. When every writer among them hands its
// entries to one console, they are queued there in one piece, so that no
// line logged meanwhile, on either stream, comes between them.
void WriteTogether(std::span<const HeldEntry> entries);

// "YYYY/MM/DD HH:MM:SS" in local time.
std::string DateTimeText(std::chrono::system_clock::time_point when);

// The process logger: writes "YYYY/MM/DD HH:MM:SS message" and a newline
// (unless the message already ends with one) to standard error, the
// message's controls escaped (text::EscapeControls): one message, one line.
// It never throws, so that destructors and a thread's last resort may log:
// without memory for the line, a short line says that one was lost
// (LogLost).
void Log(std::string_view message) noexcept;
// That line as Log writes it, stamped now.
std::string LogEntry(std::string_view message);

// Says, straight on standard error and without taking memory, that a line
// of the process log was lost for want of memory.
void LogLost() noexcept;

// Log of the formatted message; never throws either.
template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) noexcept {
  try {
    Log(fmt::format(format, std::forward<Args>(args)...));
  } catch (...) {
    LogLost();
  }
}

// Writes one plain line (a newline is added) to standard output, its
// controls escaped as in Log. A line kept always (an import's summary) is
// never dropped by the console.
void PrintLine(std::string_view line, Keep keep = Keep::kWhenStuck);
// That line as PrintLine writes it.
std::string PrintEntry(std::string_view line);

// Logs what was caught: "<where>: <what failure says>" (ExceptionText),
// and "; <then>" after it when given, what the caller does now ("going
// on", for a thread's last line of defence). Never throws, so that
// destructors and cleanup may use it: when not even that line can be made
// (memory has run out), a shorter one is written to standard error
// directly, from the stack.
void LogCaught(std::string_view where, const std::exception_ptr& failure,
               std::string_view then = {}) noexcept;

}  // namespace platform::log
