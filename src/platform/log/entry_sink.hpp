#pragma once

#include <string_view>

namespace platform::log {

// Whether an entry may be dropped while the console's descriptor is stuck
// (see Console).
enum class Keep {
  kWhenStuck,  // dropped (and counted) only while a write is stuck
  kAlways,     // never dropped: it may go past the capacity, up to a reserve
};

// Where a LineWriter hands its entries instead of writing them itself: the
// console's thread.
class EntrySink {
 public:
  // Takes `entry` exactly as given, as `keep` says; never fails.
  virtual void Write(std::string_view entry, Keep keep) = 0;

 protected:
  ~EntrySink() = default;
};

}  // namespace platform::log
