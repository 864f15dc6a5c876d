// The .env parser on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "platform/dotenv/dotenv.hpp"

namespace {

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_' || c == '.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::dotenv::Assignments out;
  platform::Error err = platform::dotenv::Parse(text, out);
  if (err) return 0;
  for (const auto& [key, value] : out) {
    // Load hands every key to setenv, which refuses "" and names with "=".
    fuzz::Check(!key.empty(), "an empty key was accepted");
    for (char c : key) fuzz::Check(IsKeyChar(c), "a key holds a non-key byte");
    // Expansion is bounded: a few lines that each double the one before
    // must not grow without limit.
    fuzz::Check(value.size() <= 128 * 1024, "a value beyond 128 KiB");
    // A value is a C string for setenv: a NUL would cut it short silently.
    fuzz::Check(value.find('\0') == std::string::npos ||
                    text.find('\0') != std::string_view::npos,
                "a NUL appeared in a value from text without one");
  }
  // The same text parses the same way again: the parser keeps no state.
  platform::dotenv::Assignments again;
  fuzz::Check(!platform::dotenv::Parse(text, again) && again == out,
              "a second parse of the same text differs");
  return 0;
}
