#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/log/lines.hpp"
#include "platform/log/logger.hpp"
#include "platform/orm/value.hpp"

namespace platform::orm {

// How much the trace log prints: silent prints nothing, error only failed
// statements and error messages, warn also slow statements and warnings,
// info everything.
enum class LogLevel { kSilent = 1, kError = 2, kWarn = 3, kInfo = 4 };

struct TraceSettings {
  log::LineWriter* out = nullptr;  // nullptr: standard output
  // Where entries for `out` are held instead, to be written out later with
  // the other lines of the same work; nullptr: they go out at once.
  log::Lines* lines = nullptr;
  std::string prefix = "\r\n";  // written before every entry
  bool date_header = true;      // "YYYY/MM/DD HH:MM:SS " after the prefix
  LogLevel level = LogLevel::kInfo;
  // A successful statement that took longer than this is printed in the
  // slow form. Zero turns the slow form off.
  std::chrono::nanoseconds slow_threshold = std::chrono::seconds(1);
  bool colorful = true;
  // Whether a "record not found" failure is left out of the log.
  bool ignore_record_not_found = false;
  // Whether statements are printed with their "?" placeholders instead of
  // their values.
  bool parameterized_queries = false;
  // The clock of the date header; tests fix it.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// The SQL trace log: one entry per statement, and the ORM's own messages.
// Statements are printed with their values written in, each text value
// cut to kTracedValueLimit bytes; the controls of values, messages and
// error texts are escaped (text::EscapeControls).
//
// Thread-safe: the settings never change after construction, and each
// entry goes out in one write of the line writer. A logger with `lines`
// is used by the one owner of those lines.
class TraceLogger {
 public:
  explicit TraceLogger(TraceSettings settings);

  const TraceSettings& settings() const { return settings_; }
  // A logger like this one at another level.
  TraceLogger WithLevel(LogLevel level) const;
  // A logger like this one whose entries are held in `lines`.
  TraceLogger WithLines(log::Lines* lines) const;

  // Messages, printed from level info, warn and error respectively.
  void Info(const std::source_location& caller, std::string_view message) const;
  void Warn(const std::source_location& caller, std::string_view message) const;
  void Error(const std::source_location& caller,
             std::string_view message) const;

  // One statement after it ran: `elapsed` the time from the call that ran
  // it until it was done, which includes waiting for a pooled connection
  // (or for a transaction's) and, for a write in a transaction of its own,
  // the begin and the commit; `sql` with its placeholders, `params` the
  // values that travelled with it, `rows` the rows it affected or returned
  // (none: printed as "-"), `err` its failure.
  void Trace(const std::source_location& caller,
             std::chrono::nanoseconds elapsed, std::string_view sql,
             const std::vector<Value>& params, std::optional<std::int64_t> rows,
             const platform::Error& err) const;

 private:
  // A message printed from `level` on: info, warn or error.
  void Message(LogLevel level, const std::source_location& caller,
               std::string_view message) const;
  void Write(std::string_view body) const;

  TraceSettings settings_;
};

// "file:line" of a caller, or "" when the location is unknown.
std::string CallerText(const std::source_location& caller);

// The most bytes of one text value that a trace entry shows.
inline constexpr size_t kTracedValueLimit = 1024;

// The statement with each "?" placeholder (outside quoted names and texts)
// replaced by the SqlLiteral of its parameter, in order. A text longer than
// `value_limit` bytes shows its first `value_limit` bytes (fewer, to end
// on a character) and "...(N bytes)" after its closing quote, N its whole
// length.
std::string ExplainSql(std::string_view sql, const std::vector<Value>& params,
                       size_t value_limit = std::string::npos);

}  // namespace platform::orm
