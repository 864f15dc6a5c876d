// The SQL trace log's printing of statements with their parameters:
// ExplainSql, SqlLiteral and TraceLogger::Trace on arbitrary statements,
// values and settings.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "check.hpp"
#include "platform/log/logger.hpp"
#include "platform/orm/trace_log.hpp"
#include "platform/orm/value.hpp"

namespace {

namespace orm = platform::orm;

// One writer on /dev/null serves all inputs: the static is set up on the first call, so the
// descriptor is opened once per process, not once per input.
platform::log::LineWriter& Sink() {
  static platform::log::LineWriter writer(
      ::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return writer;
}

// Each number drawn picks one alternative of the value: the type of the returned expression
// decides which, so a signed and an unsigned integer stay apart.
orm::Value ConsumeValue(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 6)) {
    case 0:
      return std::monostate{};
    case 1:
      return in.ConsumeBool();
    case 2:
      return in.ConsumeIntegral<std::int64_t>();
    case 3:
      return in.ConsumeIntegral<std::uint64_t>();
    case 4: {
      // Raw bits, so that NaN, infinities and subnormals all turn up.
      std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    case 5:
      return in.ConsumeRandomLengthString(64);
    default:
      // Reached for 6, a date: either the default one or any count of microseconds, negative ones
      // included.
      if (in.ConsumeBool()) return orm::DateTime();
      return orm::DateTime(orm::DateTime::TimePoint(
          std::chrono::microseconds(in.ConsumeIntegral<std::int64_t>())));
  }
}

// A text literal reads back as the text: quotes around it, quotes inside
// doubled.
void CheckTextLiteral(const std::string& text) {
  const std::string literal = orm::SqlLiteral(text);
  // The size is checked as well because a lone quote is both front and back.
  fuzz::Check(
      literal.size() >= 2 && literal.front() == '\'' && literal.back() == '\'',
      "a text literal is not quoted");
  std::string back;
  // Walks between the outer quotes. For it's the literal is 'it''s', 7 characters: at i = 3 the
  // next character is a quote and 5 < 7, so one quote is kept and its twin skipped.
  for (size_t i = 1; i + 1 < literal.size(); ++i) {
    back += literal[i];
    if (literal[i] == '\'') {
      // The second condition keeps the closing quote from passing as the twin: ''' has size 3, and
      // at i = 1 the sum 3 is not below it.
      fuzz::Check(literal[i + 1] == '\'' && i + 2 < literal.size(),
                  "a quote inside a text literal is not doubled");
      ++i;
    }
  }
  fuzz::Check(back == text, "a text literal does not read back");
}

void CheckNumberLiteral(double d) {
  const std::string literal = orm::SqlLiteral(d);
  fuzz::Check(
      literal.find_first_of("eE") == std::string::npos || !std::isfinite(d),
      "a finite number printed in exponent form");
  // NaN and the infinities have no number to read back; NaN would also fail the comparison with
  // itself.
  if (!std::isfinite(d)) return;
  double back = 0;
  auto [end, ec] =
      std::from_chars(literal.data(), literal.data() + literal.size(), back);
  // Reading must use up the whole literal, so trailing characters fail too. The comparison takes
  // -0 and 0 as equal.
  fuzz::Check(
      ec == std::errc() && end == literal.data() + literal.size() && back == d,
      "a number literal does not read back");
}

}  // namespace

// Settings, values and statement are all drawn from one input. The order of the draws decides what
// its bytes mean, so moving one changes what a saved input reproduces.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  FuzzedDataProvider in(data, size);
  orm::TraceSettings settings;
  settings.out = &Sink();
  settings.date_header = in.ConsumeBool();
  settings.colorful = in.ConsumeBool();
  settings.parameterized_queries = in.ConsumeBool();
  settings.ignore_record_not_found = in.ConsumeBool();
  settings.level = static_cast<orm::LogLevel>(in.ConsumeIntegralInRange(1, 4));
  settings.slow_threshold =
      std::chrono::nanoseconds(in.ConsumeIntegral<std::int64_t>());
  const auto now = std::chrono::system_clock::time_point(
      std::chrono::system_clock::duration(in.ConsumeIntegral<std::int64_t>()));
  // A fixed clock makes a replayed input print the same date.
  settings.clock = [now] { return now; };
  const auto elapsed =
      std::chrono::nanoseconds(in.ConsumeIntegral<std::int64_t>());
  std::optional<std::int64_t> rows;
  if (in.ConsumeBool()) rows = in.ConsumeIntegral<std::int64_t>();
  platform::Error err;
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 1:
      err = platform::Error::NotFound("record not found");
      break;
    case 2:
      err = platform::Error("exec",
                            platform::Error(in.ConsumeRandomLengthString(64)));
      break;
    default:
      break;
  }
  // The count is drawn apart from the statement, so parameters may be too few or too many for it.
  std::vector<orm::Value> params(in.ConsumeIntegralInRange(0, 8));
  for (orm::Value& v : params) v = ConsumeValue(in);
  // Takes all that is left, so it must stay the last draw.
  const std::string sql = in.ConsumeRemainingBytesAsString();

  fuzz::Check(orm::ExplainSql(sql, {}) == sql,
              "a statement without parameters changed");
  // Texts and doubles are read back; the other kinds are only printed.
  for (const orm::Value& v : params) {
    if (const auto* s = std::get_if<std::string>(&v)) CheckTextLiteral(*s);
    if (const auto* d = std::get_if<double>(&v)) CheckNumberLiteral(*d);
    (void)orm::SqlLiteral(v);
  }
  (void)orm::ExplainSql(sql, params);

  const orm::TraceLogger logger(settings);
  const std::source_location here = std::source_location::current();
  logger.Trace(here, elapsed, sql, params, rows, err);
  logger.Info(here, sql);
  logger.Error(std::source_location(), sql);
  return 0;
}
