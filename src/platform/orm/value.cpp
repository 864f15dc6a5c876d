/*
 * Converts column values between the Value variant, record members, calendar fields and SQL text.
 * Each FromValue overload picks its path by the alternative the variant holds; bool and the
 * integer types share ToInteger, which does the range checks. SqlLiteral turns a value into text,
 * and serves the text overload and the out-of-range message as well. The four date-time
 * conversions are thin wrappers over ToFields and FromFields, which differ by zone only in the C
 * library call they make. The mutex around mktime is the only mutable state shared between calls.
 */
#include "platform/orm/value.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/text/text.hpp"

namespace platform::orm {

DateTime DateTime::Now() {
  // Rounds to nearest rather than down, so the result can lie up to half a millisecond ahead of
  // the clock: 0.6 ms past a millisecond gives the next one.
  return DateTime(std::chrono::round<std::chrono::milliseconds>(
      std::chrono::system_clock::now()));
}

namespace {

LocalDateTime ToFields(DateTime time, bool local) {
  // The stored time of a zero date-time is the epoch, so without this test it would come out as a
  // date in 1970 or 1969.
  if (time.IsZero()) return {};
  // Split by hand: floor<seconds> converts its result back to microseconds
  // to compare, which overflows in the last second before the earliest
  // time the type holds.
  const std::int64_t us = time.time().time_since_epoch().count();
  std::int64_t secs = us / 1000000;
  std::int64_t micros = us % 1000000;
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder. One
  // microsecond before the epoch gives secs 0 and micros -1, which becomes secs -1 and micros
  // 999999: the last microsecond of 1969 in UTC.
  if (micros < 0) {
    secs -= 1;
    micros += 1000000;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (local) {
    localtime_r(&t, &tm);
  } else {
    gmtime_r(&t, &tm);
  }
  LocalDateTime fields;
  // tm counts years from 1900 and months from 0: March 2024 is held as 124 and 2. FromFields
  // applies the reverse.
  fields.year = tm.tm_year + 1900;
  fields.month = tm.tm_mon + 1;
  fields.day = tm.tm_mday;
  fields.hour = tm.tm_hour;
  fields.minute = tm.tm_min;
  fields.second = tm.tm_sec;
  fields.microsecond = static_cast<int>(micros);
  return fields;
}

DateTime FromFields(const LocalDateTime& fields, bool local) {
  // Must come before the conversion, which would normalize a zero month or day instead of refusing
  // it: month 0 of 2024 would turn into December 2023.
  if (fields.year == 0 || fields.month == 0 || fields.day == 0) return {};
  std::tm tm{};
  tm.tm_year = fields.year - 1900;
  tm.tm_mon = fields.month - 1;
  tm.tm_mday = fields.day;
  tm.tm_hour = fields.hour;
  tm.tm_min = fields.minute;
  tm.tm_sec = fields.second;
  tm.tm_isdst = -1;  // let the zone's rules decide
  std::time_t t;
  if (local) {
    // With TZ unset, every mktime reloads the zone's rules (freeing and
    // copying their name) under a lock of the C library's own, which
    // ThreadSanitizer does not see; rows are read on several threads at
    // once, so the exclusion is made visible here. It costs nothing beside
    // that lock.
    static std::mutex zone;
    std::lock_guard lock(zone);
    t = std::mktime(&tm);
  } else {
    t = timegm(&tm);
  }
  // tm holds whole seconds only, so the microseconds are added afterwards. They count forward from
  // the second before 1970 too, matching the split in ToFields.
  return DateTime(DateTime::TimePoint(std::chrono::seconds(t)) +
                  std::chrono::microseconds(fields.microsecond));
}

}  // namespace

LocalDateTime ToLocal(DateTime time) { return ToFields(time, true); }
DateTime FromLocal(const LocalDateTime& local) {
  return FromFields(local, true);
}
LocalDateTime ToUtc(DateTime time) { return ToFields(time, false); }
DateTime FromUtc(const LocalDateTime& fields) {
  return FromFields(fields, false);
}

bool IsZero(const Value& value) {
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return true;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v.empty();
        } else if constexpr (std::is_same_v<T, DateTime>) {
          // Goes by the set flag, not the time, so a date-time explicitly set to the epoch is not
          // zero.
          return v.IsZero();
        } else {
          return v == T{};
        }
      },
      value);
}

namespace {

const char* TypeName(const Value& value) {
  // Indexed by the variant's index, so the names must keep the order of Value's alternatives, and
  // a new alternative needs its name at the same position.
  static const char* const kNames[] = {"NULL",  "bool", "int64",   "uint64",
                                       "float", "text", "datetime"};
  return kNames[value.index()];
}

Error CannotStore(const Value& value, const char* into) {
  return Error(
      fmt::format("cannot store a {} value into {}", TypeName(value), into));
}

// A number read from decimal text, as the server sends DECIMAL columns.
bool ParseDouble(const std::string& text, double& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be consumed: "1.5" passes, while "1.5x" stops early and fails, as does an
  // empty text.
  return ec == std::errc() && end == text.data() + text.size();
}

// Stores a value into an integer member, refusing whatever would lose information. `into` only
// names the target type in the error.
template <typename Int>
Error ToInteger(const Value& value, Int& out, const char* into) {
  constexpr auto kMin = std::numeric_limits<Int>::min();
  constexpr auto kMax = std::numeric_limits<Int>::max();
  auto out_of_range = [&] {
    return Error(fmt::format("value {} is out of range for {}",
                             SqlLiteral(value), into));
  };
  if (std::holds_alternative<std::monostate>(value)) {
    out = 0;
  } else if (const bool* b = std::get_if<bool>(&value)) {
    out = *b ? 1 : 0;
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    // std::cmp_less and std::cmp_greater compare by mathematical value. A plain comparison with
    // uint64 limits would convert -1 to the largest uint64 and miss that it is below zero.
    if (std::cmp_less(*i, kMin) || std::cmp_greater(*i, kMax)) {
      return out_of_range();
    }
    out = static_cast<Int>(*i);
  } else if (const auto* u = std::get_if<std::uint64_t>(&value)) {
    // An unsigned value cannot lie below kMin, so only the upper bound is tested.
    if (std::cmp_greater(*u, kMax)) return out_of_range();
    out = static_cast<Int>(*u);
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
    // Refuses text with a fraction, such as "12.50", because parsing stops at the point. Digits
    // too large for Int also end here, with the "cannot store" message rather than the
    // out-of-range one.
    if (ec != std::errc() || end != s->data() + s->size()) {
      return CannotStore(value, into);
    }
  } else {
    // Floats and date-times land here: a float is refused even when it is whole, never truncated.
    return CannotStore(value, into);
  }
  return {};
}

}  // namespace

Error FromValue(const Value& value, bool& out) {
  std::int64_t i = 0;
  // Passing through int64 makes every non-zero integer true, negative ones included, but a uint64
  // above the int64 maximum is an error. `out` is left alone on failure.
  if (Error err = ToInteger(value, i, "bool")) return err;
  out = i != 0;
  return {};
}

Error FromValue(const Value& value, std::int32_t& out) {
  return ToInteger(value, out, "int32");
}
Error FromValue(const Value& value, std::int64_t& out) {
  return ToInteger(value, out, "int64");
}
Error FromValue(const Value& value, std::uint32_t& out) {
  return ToInteger(value, out, "uint32");
}
Error FromValue(const Value& value, std::uint64_t& out) {
  return ToInteger(value, out, "uint64");
}

Error FromValue(const Value& value, double& out) {
  if (std::holds_alternative<std::monostate>(value)) {
    out = 0;
  } else if (const double* d = std::get_if<double>(&value)) {
    out = *d;
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    out = static_cast<double>(*i);
  } else if (const auto* u = std::get_if<std::uint64_t>(&value)) {
    out = static_cast<double>(*u);
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    if (!ParseDouble(*s, out)) return CannotStore(value, "float");
  } else {
    return CannotStore(value, "float");
  }
  return {};
}

Error FromValue(const Value& value, std::string& out) {
  if (std::holds_alternative<std::monostate>(value)) {
    out.clear();
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    // Copied as it is, since SqlLiteral would wrap it in quotes.
    out = *s;
  } else if (std::holds_alternative<DateTime>(value)) {
    return CannotStore(value, "text");
  } else {
    // Bools and numbers take their literal form, which has no quotes: true gives "true", 0.1 gives
    // "0.1".
    out = SqlLiteral(value);
  }
  return {};
}

Error FromValue(const Value& value, DateTime& out) {
  if (std::holds_alternative<std::monostate>(value)) {
    out = DateTime();
  } else if (const auto* t = std::get_if<DateTime>(&value)) {
    out = *t;
  } else {
    // Text is not parsed as a date here; only a DateTime or NULL is accepted.
    return CannotStore(value, "datetime");
  }
  return {};
}

std::string SqlLiteral(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "NULL";
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // The shortest text that reads back as the same number, never in
          // exponent form.
          if (std::optional<std::string> plain = text::FixedDecimal(v)) {
            return *std::move(plain);
          }
          return fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return text::QuoteDoubled(v, '\'');
        } else if constexpr (std::is_same_v<T, DateTime>) {
          if (v.IsZero()) return "'0000-00-00 00:00:00'";
          LocalDateTime l = ToLocal(v);
          std::string text =
              fmt::format("'{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", l.year,
                          l.month, l.day, l.hour, l.minute, l.second);
          // Up to three decimals of the second, without trailing zeros.
          if (int ms = l.microsecond / 1000; ms != 0) {
            // Digits past the millisecond are cut, not rounded: 120000 microseconds give ".12",
            // 5000 give ".005" and 999999 give ".999". The test for zero above keeps a lone point
            // from being left over.
            std::string frac = fmt::format(".{:03d}", ms);
            while (frac.back() == '0') frac.pop_back();
            text += frac;
          }
          return text + "'";
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

}  // namespace platform::orm
