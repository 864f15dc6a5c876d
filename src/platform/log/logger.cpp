#include "platform/log/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/log/console.hpp"
#include "platform/text/text.hpp"

namespace platform::log {

namespace {
// The innermost holder of the calling thread's lines, if any.
thread_local HeldLines* held_lines = nullptr;
}  // namespace

HeldLines::HeldLines() : outer_(held_lines) { held_lines = this; }

HeldLines::~HeldLines() { Release(); }

void HeldLines::Release() {
  if (!holding_) return;
  holding_ = false;
  held_lines = outer_;
  std::vector<Entry> entries = std::move(entries_);
  // Through Write again: an outer holder takes them, else they go out.
  for (Entry& entry : entries)
    (void)entry.writer->Write(entry.text, entry.keep);
}

Error LineWriter::Write(std::string_view entry, Keep keep) {
  if (HeldLines* held = held_lines) {
    held->entries_.push_back({this, std::string(entry), keep});
    return {};
  }
  return WriteNow(entry, keep);
}

Error LineWriter::WriteNow(std::string_view entry, Keep keep) {
  if (Console* console = console_.load(std::memory_order_acquire)) {
    console->Write(entry, keep);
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

std::string DateTimeText(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(text, n);
}

void Log(std::string_view message) {
  std::string entry = DateTimeText(std::chrono::system_clock::now());
  entry += ' ';
  // Messages carry what the back office sent (titles, addresses): no
  // control in them may end the line early, forge a line of its own or
  // talk to the terminal. The one newline that ends the message is the
  // line's own.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  text::AppendEscapedControls(entry, message);
  entry += '\n';
  // Nowhere is left to report a failing standard error.
  (void)Stderr().Write(entry);
}

void PrintLine(std::string_view line, Keep keep) {
  std::string entry;
  entry.reserve(line.size() + 1);
  text::AppendEscapedControls(entry, line);  // as in Log
  entry += '\n';
  // Progress lines are best effort: a closed standard output must not stop
  // the work they describe.
  (void)Stdout().Write(entry, keep);
}

}  // namespace platform::log
