#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "platform/error.hpp"

namespace platform::orm {

// A date and time to the microsecond, or the zero date-time: a time never
// set, which the database sees as '0000-00-00 00:00:00'. Date-times travel
// to and from the server in the process's local time zone.
class DateTime {
 public:
  using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

  DateTime() = default;  // the zero date-time
  explicit DateTime(TimePoint time) : time_(time), set_(true) {}
  template <typename Duration>
  explicit DateTime(std::chrono::sys_time<Duration> time)
      : DateTime(std::chrono::floor<std::chrono::microseconds>(time)) {}

  // The current time rounded to the nearest millisecond: the time of the
  // automatic time stamps.
  static DateTime Now();

  bool IsZero() const { return !set_; }
  TimePoint time() const { return time_; }

  friend bool operator==(const DateTime&, const DateTime&) = default;

 private:
  TimePoint time_{};
  bool set_ = false;
};

// The fields of a date-time in the local time zone. All zero for the zero
// date-time.
struct LocalDateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int microsecond = 0;
};
LocalDateTime ToLocal(DateTime time);
// All-zero fields (or a zero year, month or day) give the zero date-time.
DateTime FromLocal(const LocalDateTime& local);
// The same in UTC, for connections that ask for it.
LocalDateTime ToUtc(DateTime time);
DateTime FromUtc(const LocalDateTime& fields);

// One value of a column or a statement parameter. monostate is SQL NULL.
using Value = std::variant<std::monostate, bool, std::int64_t, std::uint64_t,
                           double, std::string, DateTime>;

// Whether `value` is its type's zero: NULL, false, 0, "", the zero
// date-time.
bool IsZero(const Value& value);

// The value of a member of a record, in the one type of Value that holds
// it.
template <typename T>
Value ToValue(const T& member) {
  if constexpr (std::is_same_v<T, bool>) {
    return member;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return static_cast<std::int64_t>(member);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<std::uint64_t>(member);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(member);
  } else {
    return Value(member);
  }
}

// Stores `value` into a member of one of the types records use. NULL stores
// the type's zero; numbers convert between each other and from decimal
// text (the server sends DECIMAL columns as text). A value that does not
// fit is an error.
Error FromValue(const Value& value, bool& out);
Error FromValue(const Value& value, std::int32_t& out);
Error FromValue(const Value& value, std::int64_t& out);
Error FromValue(const Value& value, std::uint32_t& out);
Error FromValue(const Value& value, std::uint64_t& out);
Error FromValue(const Value& value, double& out);
Error FromValue(const Value& value, std::string& out);
Error FromValue(const Value& value, DateTime& out);

// The value as the SQL trace log writes it into a statement: text in
// single quotes with quotes doubled, date-times in local time as
// '2006-01-02 15:04:05.999' (no trailing zeros), the zero date-time as
// '0000-00-00 00:00:00', true/false, plain decimal numbers, NULL.
std::string SqlLiteral(const Value& value);

}  // namespace platform::orm
