#include "platform/http/request_logger.hpp"

#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/http/colour.hpp"
#include "platform/http/log_line.hpp"
#include "platform/log/logger.hpp"

namespace platform::http {
namespace {

constexpr auto kClockPeriod = std::chrono::milliseconds(500);
constexpr size_t kMinPathWidth = 15;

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

void WriteLine(const std::string& line) {
  Error err = log::Stdout().Write(line);
  if (!err) return;
  if (log::Stdout().Write(err.ToString() + "\n")) {
    // Standard error is the last place left to say so.
    (void)log::Stderr().Write("Failed to write to log, " + err.ToString() +
                              "\n");
  }
}

}  // namespace

RequestLogger::RequestLogger()
    : clock_text_(PackedTimeOfDay()), clock_([this] { Tick(); }) {}

RequestLogger::~RequestLogger() = default;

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
  return std::string(text, sizeof text);
}

Stage RequestLogger::AsStage() {
  return [this](Context& ctx, Next& next) { return Run(ctx, next); };
}

Task<Error> RequestLogger::Run(Context& ctx, Next& next) {
  auto start = std::chrono::steady_clock::now();
  Error err = co_await next();
  if (err) HandleError(ctx, err);
  auto latency = std::chrono::steady_clock::now() - start;

  std::call_once(settled_, [&] {
    path_width_ = std::max(kMinPathWidth, next.router().longest_path());
    colour_ = ColourWanted();
  });
  std::string err_text = err ? err.ToString() : std::string();
  std::string time = ClockText();
  // Built in a buffer of the worker's thread that keeps its capacity.
  thread_local std::string line;
  line.clear();
  AppendLogLine(
      line,
      {.time = time,
       .status = ctx.status(),
       .latency = std::chrono::duration_cast<std::chrono::nanoseconds>(latency),
       .client_ip = ctx.client_ip(),
       .method = ctx.method(),
       .path = ctx.path(),
       .failed = static_cast<bool>(err),
       .error = err_text},
      path_width_, colour_);
  WriteLine(line);
  co_return Error();
}

}  // namespace platform::http
