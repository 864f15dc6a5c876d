/*
 * Turns each finished exchange into one log line and writes it out. A background thread formats
 * the local time twice a second into an atomic word, so a request only loads that word instead of
 * calling the time functions. The path width and colour choice are plain members, read without a
 * lock for every line.
 */
#include "platform/http/request_logger.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/http/log_line.hpp"

namespace platform::http {
namespace {

constexpr auto kClockPeriod = std::chrono::milliseconds(500);
constexpr size_t kMinPathWidth = 15;

// At 09:05:07 strftime writes eight characters and a terminating null; the copy takes just the
// eight, which fill the word exactly.
std::uint64_t PackedTimeOfDay() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &tm);
  std::uint64_t packed = 0;
  std::memcpy(&packed, text, sizeof packed);
  return packed;
}

}  // namespace

// The clock text is filled here too, so a line logged before the first tick already has a time.
RequestLogger::RequestLogger(log::LineWriter& out)
    : out_(out),
      clock_text_(PackedTimeOfDay()),
      path_width_(kMinPathWidth),
      clock_("request log clock", [this] { Tick(); }) {}

RequestLogger::~RequestLogger() = default;

// The wait gives up the mutex while it sleeps and returns true once stopping is set, which ends
// the loop without sitting out the period.
void RequestLogger::Tick() {
  std::unique_lock lock(clock_.mutex());
  while (!clock_.wake().wait_for(lock, kClockPeriod,
                                 [this] { return clock_.stopping(); })) {
    clock_text_.store(PackedTimeOfDay(), std::memory_order_relaxed);
  }
}

std::string RequestLogger::ClockText() const {
  std::uint64_t packed = clock_text_.load(std::memory_order_relaxed);
  char text[sizeof packed];
  std::memcpy(text, &packed, sizeof packed);
  // The length is passed because the eight bytes carry no terminating null.
  return std::string(text, sizeof text);
}

void RequestLogger::RoutesComplete(size_t longest_path) {
  path_width_ = std::max(kMinPathWidth, longest_path);
}

void RequestLogger::Observe(const Exchange& exchange) {
  const Context& ctx = exchange.ctx;
  const bool failed = static_cast<bool>(exchange.outcome);
  std::string err_text = failed ? exchange.outcome.ToString() : std::string();
  std::string time = ClockText();
  // Built in a buffer of the worker's thread that keeps its capacity.
  thread_local std::string line;
  line.clear();
  AppendLogLine(line,
                {.time = time,
                 .status = ctx.status(),
                 .latency = exchange.latency,
                 .client_ip = ctx.client_ip(),
                 .method = ctx.method(),
                 .path = ctx.path(),
                 .failed = failed,
                 .error = err_text},
                path_width_, colour_);
  WriteLine(line);
}

void RequestLogger::WriteLine(const std::string& line) {
  Error err = out_.Write(line);
  if (!err) return;
  // A true Error means this second write failed as well.
  if (out_.Write(err.ToString() + "\n")) {
    // Standard error is the last place left to say so.
    (void)log::Stderr().Write("Failed to write to log, " + err.ToString() +
                              "\n");
  }
}

}  // namespace platform::http
