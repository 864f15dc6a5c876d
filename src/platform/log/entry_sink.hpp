#pragma once

#include <span>
#include <string_view>

namespace platform::log {

// Whether an entry may be dropped while the console's descriptor is stuck
// (see Console).
enum class Keep {
  kWhenStuck,  // dropped (and counted) only while a write is stuck
  kAlways,     // never dropped: it may go past the capacity, up to a reserve
};

// One entry for the descriptor `fd`, exactly as it is to be written.
struct SinkEntry {
  int fd;
  std::string_view text;
};

// Where LineWriters hand their entries instead of writing them themselves:
// the console's thread, which writes every descriptor attached to it in
// the order the entries came.
class EntrySink {
 public:
  // Takes `entries`, in their order and in one piece: no entry of another
  // caller comes between them. Each names a descriptor of this sink. Kept
  // as `keep` says; never fails.
  virtual void Write(std::span<const SinkEntry> entries, Keep keep) = 0;

 protected:
  ~EntrySink() = default;
};

}  // namespace platform::log
