/*
 * Log and Print both end in Write, which queues entries for either stream in one vector, or passes
 * them straight on when immediate.
 */
#include "platform/log/lines.hpp"

namespace platform::log {

Lines Lines::Immediate() { return Lines(/*immediate=*/true); }

Lines::~Lines() { WriteOutOrSayLost(); }

Lines::Lines(Lines&& other) noexcept
    : entries_(std::move(other.entries_)), immediate_(other.immediate_) {
  other.entries_.clear();
}

Lines& Lines::operator=(Lines&& other) noexcept {
  if (this != &other) {
    // The lines held here go out first; the assignment below would destroy them unwritten.
    WriteOutOrSayLost();
    entries_ = std::move(other.entries_);
    other.entries_.clear();
    immediate_ = other.immediate_;
  }
  return *this;
}

void Lines::Log(std::string_view message) {
  Write(Stderr(), LogEntry(message));
}

void Lines::Print(std::string_view line) { Write(Stdout(), PrintEntry(line)); }

void Lines::Write(LineWriter& writer, std::string_view entry) {
  if (immediate_) {
    // Console lines are best effort, as everywhere else.
    (void)writer.Write(entry);
    return;
  }
  // The text is copied, but the writer is kept by address and must outlive the entry.
  entries_.push_back({&writer, std::string(entry)});
}

void Lines::WriteOutOrSayLost() noexcept {
  try {
    WriteOut();
  } catch (...) {
    LogLost();
  }
}

void Lines::WriteOut() {
  // Taken out before writing, so that after a throw the destructor does not write them again.
  std::vector<HeldEntry> entries = std::move(entries_);
  entries_.clear();
  WriteTogether(entries);
}

void LogTo(Lines* lines, std::string_view message) {
  if (lines != nullptr) {
    lines->Log(message);
  } else {
    Log(message);
  }
}

}  // namespace platform::log
