#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log/logger.hpp"

namespace platform::log {

// Console lines of one piece of work, on either stream, in the order they
// came, held until WriteOut: the lines of one crawl visit or one product's
// store, which the import writes out at its turn so that work done side by
// side reads on the console as one piece after the other. They are written
// out in one piece (see WriteTogether): where both streams share a file,
// they read there together and in the order they came. Lines made by
// Immediate() are not held: each goes out as it comes.
//
// Not thread-safe: one owner at a time; it may move between threads.
class Lines {
 public:
  // Held until WriteOut.
  Lines() = default;
  // Written out as they come.
  static Lines Immediate();
  // Writes out what is still held, so that nothing logged is ever lost
  // but for want of memory, which it says (LogLost) rather than throw.
  ~Lines();
  Lines(Lines&& other) noexcept;
  Lines& operator=(Lines&& other) noexcept;
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;

  // A process log line, as Log writes it (stamped when it is logged).
  void Log(std::string_view message);
  template <typename... Args>
  void Logf(fmt::format_string<Args...> format, Args&&... args) {
    Log(fmt::format(format, std::forward<Args>(args)...));
  }
  // A plain line of standard output, as PrintLine writes it.
  void Print(std::string_view line);
  // An entry for `writer` exactly as given (the SQL trace's own form).
  void Write(LineWriter& writer, std::string_view entry);

  // Writes every held entry, in order and in one piece, and holds none
  // after.
  void WriteOut();
  // Drops every held entry unwritten: for work that is done once more,
  // whose second lines stand for both.
  void Discard() { entries_.clear(); }

 private:
  explicit Lines(bool immediate) : immediate_(immediate) {}
  // WriteOut for the destructor and the move, which must not throw.
  void WriteOutOrSayLost() noexcept;

  std::vector<HeldEntry> entries_;
  bool immediate_ = false;
};

// A process log line into `lines` when the caller holds some, else
// straight to the process log: for helpers that serve both a product's
// store and callers of their own.
void LogTo(Lines* lines, std::string_view message);

}  // namespace platform::log
