#include "platform/log/logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/text/text.hpp"

namespace platform::log {

Error LineWriter::Write(std::string_view entry, Keep keep) {
  if (EntrySink* console = console_.load(std::memory_order_acquire)) {
    const SinkEntry one{fd_, entry};
    console->Write({&one, 1}, keep);
    return {};
  }
  std::lock_guard lock(mu_);
  while (!entry.empty()) {
    ssize_t n = ::write(fd_, entry.data(), entry.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", errno);
    }
    entry.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

LineWriter& Stdout() {
  static LineWriter writer(STDOUT_FILENO);
  return writer;
}

LineWriter& Stderr() {
  static LineWriter writer(STDERR_FILENO);
  return writer;
}

void WriteTogether(std::span<const HeldEntry> entries) {
  if (entries.empty()) return;
  EntrySink* console = entries.front().writer->console();
  const bool one_console =
      console != nullptr &&
      std::all_of(entries.begin(), entries.end(), [&](const HeldEntry& e) {
        return e.writer->console() == console;
      });
  if (!one_console) {
    // Console lines are best effort, as everywhere else.
    for (const HeldEntry& e : entries) (void)e.writer->Write(e.text);
    return;
  }
  std::vector<SinkEntry> queued;
  queued.reserve(entries.size());
  for (const HeldEntry& e : entries) queued.push_back({e.writer->fd(), e.text});
  console->Write(queued, Keep::kWhenStuck);
}

std::string DateTimeText(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(text, n);
}

std::string LogEntry(std::string_view message) {
  std::string entry = DateTimeText(std::chrono::system_clock::now());
  entry += ' ';
  // Messages carry what the back office sent (titles, addresses): no
  // control in them may end the line early, forge a line of its own or
  // talk to the terminal. The one newline that ends the message is the
  // line's own.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  text::AppendEscapedControls(entry, message);
  entry += '\n';
  return entry;
}

void Log(std::string_view message) noexcept {
  try {
    // Nowhere is left to report a failing standard error.
    (void)Stderr().Write(LogEntry(message));
  } catch (...) {
    LogLost();
  }
}

void LogLost() noexcept {
  // Made on the stack and written in one write(2), past the console, so
  // that it takes no memory; the time is the only part that varies.
  char line[96];
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::size_t n = std::strftime(line, sizeof line, "%Y/%m/%d %H:%M:%S ", &tm);
  constexpr std::string_view kLost = "a log line was lost: out of memory\n";
  std::memcpy(line + n, kLost.data(), kLost.size());
  n += kLost.size();
  const ssize_t written = ::write(STDERR_FILENO, line, n);
  (void)written;  // nowhere is left to report a failing standard error
}

std::string PrintEntry(std::string_view line) {
  std::string entry;
  entry.reserve(line.size() + 1);
  text::AppendEscapedControls(entry, line);  // as in Log
  entry += '\n';
  return entry;
}

namespace {

// Appends `text` to `line[0, size)` up to its capacity, every byte that is
// not printable ASCII as '?': the escaping of LogEntry allocates.
void AppendPlain(char* line, size_t capacity, size_t& size,
                 std::string_view text) {
  for (char c : text) {
    if (size == capacity) return;
    const auto byte = static_cast<unsigned char>(c);
    line[size++] = byte >= 0x20 && byte < 0x7f ? c : '?';
  }
}

// The line of LogCaught written from the stack, straight to standard error.
void WriteCaughtDirectly(std::string_view where, const char* what,
                         std::string_view then) noexcept {
  char line[512];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  size_t size = std::strftime(line, sizeof line, "%Y/%m/%d %H:%M:%S ", &tm);
  const size_t capacity = sizeof line - 1;  // room for the newline
  AppendPlain(line, capacity, size, where);
  AppendPlain(line, capacity, size, ": ");
  AppendPlain(line, capacity, size, what);
  if (!then.empty()) {
    AppendPlain(line, capacity, size, "; ");
    AppendPlain(line, capacity, size, then);
  }
  line[size++] = '\n';
  // Nowhere is left to report a failing standard error.
  (void)!::write(STDERR_FILENO, line, size);
}

}  // namespace

void LogCaught(std::string_view where, const std::exception_ptr& failure,
               std::string_view then) noexcept {
  const char* what = ExceptionWhat(failure);
  try {
    std::string line = std::string(where) + ": " + what;
    if (!then.empty()) line += "; " + std::string(then);
    Log(line);
  } catch (...) {
    WriteCaughtDirectly(where, what, then);
  }
}

void PrintLine(std::string_view line, Keep keep) {
  // Progress lines are best effort: a closed standard output must not stop
  // the work they describe.
  (void)Stdout().Write(PrintEntry(line), keep);
}

}  // namespace platform::log
