#include "platform/orm/trace_log.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "platform/log/duration.hpp"
#include "platform/text/text.hpp"

namespace platform::orm {

namespace {

// The forms of an entry. Each holds "{}" where the caller location goes;
// the statement forms go on with their own arguments.
struct Forms {
  const char* info;
  const char* warn;
  const char* error;
  const char* trace;   // location, ms, rows, sql
  const char* slow;    // location, "SLOW SQL >= 1s", ms, rows, sql
  const char* failed;  // location, error, ms, rows, sql
};

constexpr Forms kColorForms = {
    "\33[32m{}\n\33[0m\33[32m[info] \33[0m",
    "\33[34;1m{}\n\33[0m\33[35m[warn] \33[0m",
    "\33[35m{}\n\33[0m\33[31m[error] \33[0m",
    "\33[32m{}\n\33[0m\33[33m[{:.3f}ms] \33[34;1m[rows:{}]\33[0m {}",
    "\33[32m{} \33[33m{}\n\33[0m\33[31;1m[{:.3f}ms] \33[33m[rows:{}]\33[35m "
    "{}\33[0m",
    "\33[31;1m{} \33[35;1m{}\n\33[0m\33[33m[{:.3f}ms] \33[34;1m[rows:{}]\33[0m "
    "{}",
};

constexpr Forms kPlainForms = {
    "{}\n[info] ",
    "{}\n[warn] ",
    "{}\n[error] ",
    "{}\n[{:.3f}ms] [rows:{}] {}",
    "{} {}\n[{:.3f}ms] [rows:{}] {}",
    "{} {}\n[{:.3f}ms] [rows:{}] {}",
};

// The form of a message at `level` (info, warn or error).
const char* MessageForm(const Forms& f, LogLevel level) {
  switch (level) {
    case LogLevel::kInfo:
      return f.info;
    case LogLevel::kWarn:
      return f.warn;
    default:
      return f.error;
  }
}

}  // namespace

std::string CallerText(const std::source_location& caller) {
  if (caller.line() == 0 || *caller.file_name() == '\0') return "";
  return fmt::format("{}:{}", caller.file_name(), caller.line());
}

namespace {

// The literal of `value`, a long text cut to its first `limit` bytes (on a
// character boundary) and followed by the length it had.
std::string LiteralWithin(const Value& value, size_t limit) {
  const auto* s = std::get_if<std::string>(&value);
  if (s == nullptr || s->size() <= limit) return SqlLiteral(value);
  size_t keep = limit;
  while (keep > 0 && text::IsUtf8Continuation((*s)[keep])) --keep;
  return text::QuoteDoubled(std::string_view(*s).substr(0, keep), '\'') +
         fmt::format("...({} bytes)", s->size());
}

}  // namespace

std::string ExplainSql(std::string_view sql, const std::vector<Value>& params,
                       size_t value_limit) {
  std::string text;
  text.reserve(sql.size() + params.size() * 8);
  size_t next = 0;
  char quote = 0;  // the quote character we are inside of, if any
  for (char c : sql) {
    if (quote != 0) {
      if (c == quote) quote = 0;  // a doubled quote reopens at once
    } else if (c == '`' || c == '\'' || c == '"') {
      quote = c;
    } else if (c == '?' && next < params.size()) {
      text += LiteralWithin(params[next++], value_limit);
      continue;
    }
    text += c;
  }
  return text;
}

TraceLogger::TraceLogger(TraceSettings settings)
    : settings_(std::move(settings)) {
  if (settings_.out == nullptr) settings_.out = &log::Stdout();
  if (!settings_.clock) settings_.clock = std::chrono::system_clock::now;
}

TraceLogger TraceLogger::WithLevel(LogLevel level) const {
  TraceSettings settings = settings_;
  settings.level = level;
  return TraceLogger(std::move(settings));
}

TraceLogger TraceLogger::WithLines(log::Lines* lines) const {
  TraceSettings settings = settings_;
  settings.lines = lines;
  return TraceLogger(std::move(settings));
}

void TraceLogger::Info(const std::source_location& caller,
                       std::string_view message) const {
  Message(LogLevel::kInfo, caller, message);
}

void TraceLogger::Warn(const std::source_location& caller,
                       std::string_view message) const {
  Message(LogLevel::kWarn, caller, message);
}

void TraceLogger::Error(const std::source_location& caller,
                        std::string_view message) const {
  Message(LogLevel::kError, caller, message);
}

void TraceLogger::Message(LogLevel level, const std::source_location& caller,
                          std::string_view message) const {
  if (settings_.level < level) return;
  const Forms& f = settings_.colorful ? kColorForms : kPlainForms;
  // The message follows the form rather than filling it, so that braces in
  // it are printed as they are.
  Write(fmt::format(fmt::runtime(MessageForm(f, level)), CallerText(caller)) +
        text::EscapeControls(message));
}

void TraceLogger::Trace(const std::source_location& caller,
                        std::chrono::nanoseconds elapsed, std::string_view sql,
                        const std::vector<Value>& params,
                        std::optional<std::int64_t> rows,
                        const platform::Error& err) const {
  if (settings_.level <= LogLevel::kSilent) return;
  const Forms& f = settings_.colorful ? kColorForms : kPlainForms;
  double ms = static_cast<double>(elapsed.count()) / 1e6;
  std::string rows_text = rows ? std::to_string(*rows) : "-";
  // Values come from the back office: their controls are escaped, so that
  // only the forms' own colours and line ends reach the console, and a
  // huge one is cut. The statement sent is unchanged.
  auto statement = [&] {
    return text::EscapeControls(
        settings_.parameterized_queries
            ? std::string(sql)
            : ExplainSql(sql, params, kTracedValueLimit));
  };
  auto error_text = [&] { return text::EscapeControls(err.ToString()); };
  const bool not_found = err.IsNotFound();
  if (err && settings_.level >= LogLevel::kError &&
      !(not_found && settings_.ignore_record_not_found)) {
    Write(fmt::format(fmt::runtime(f.failed), CallerText(caller), error_text(),
                      ms, rows_text, statement()));
  } else if (settings_.slow_threshold.count() != 0 &&
             elapsed > settings_.slow_threshold &&
             settings_.level >= LogLevel::kWarn) {
    Write(fmt::format(
        fmt::runtime(f.slow), CallerText(caller),
        "SLOW SQL >= " + log::DurationText(settings_.slow_threshold), ms,
        rows_text, statement()));
  } else if (settings_.level == LogLevel::kInfo) {
    Write(fmt::format(fmt::runtime(f.trace), CallerText(caller), ms, rows_text,
                      statement()));
  }
}

void TraceLogger::Write(std::string_view body) const {
  std::string entry = settings_.prefix;
  if (settings_.date_header) {
    entry += log::DateTimeText(settings_.clock());
    entry += ' ';
  }
  entry += body;
  if (entry.empty() || entry.back() != '\n') entry += '\n';
  if (settings_.lines != nullptr) {
    settings_.lines->Write(*settings_.out, entry);
    return;
  }
  // The trace log is best effort: a closed standard output must not fail
  // the statement it describes.
  (void)settings_.out->Write(entry);
}

}  // namespace platform::orm
