#include "platform/log/logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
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

void Log(std::string_view message) {
  // Nowhere is left to report a failing standard error.
  (void)Stderr().Write(LogEntry(message));
}

std::string PrintEntry(std::string_view line) {
  std::string entry;
  entry.reserve(line.size() + 1);
  text::AppendEscapedControls(entry, line);  // as in Log
  entry += '\n';
  return entry;
}

void PrintLine(std::string_view line, Keep keep) {
  // Progress lines are best effort: a closed standard output must not stop
  // the work they describe.
  (void)Stdout().Write(PrintEntry(line), keep);
}

}  // namespace platform::log
