#include "beans/price.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace beans {
namespace {

// Far past the exponent of any double, however many digits stand before
// it, and far from overflowing the sums below.
constexpr std::int64_t kExponentBound = 1'000'000'000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void PriceReader::Begin() {
  *this = PriceReader();
  begun_ = true;
}

void PriceReader::Add(std::string_view piece) {
  for (char c : piece) {
    if (state_ == State::kNotANumber) return;
    Step(c);
  }
}

void PriceReader::Step(char c) {
  const bool digit = IsDigit(c);
  const bool sign = c == '+' || c == '-';
  const bool exponent_mark = c == 'e' || c == 'E';
  switch (state_) {
    case State::kStart:
      if (sign) {
        negative_ = c == '-';
        state_ = State::kSign;
        return;
      }
      [[fallthrough]];
    case State::kSign:
      if (digit) {
        Digit(c, false);
        state_ = State::kInteger;
      } else if (c == '.') {
        state_ = State::kPointAlone;
      } else {
        state_ = State::kNotANumber;
      }
      return;
    case State::kInteger:
      if (digit) {
        Digit(c, false);
      } else if (c == '.') {
        state_ = State::kFraction;
      } else {
        state_ = exponent_mark ? State::kExponentMark : State::kNotANumber;
      }
      return;
    case State::kPointAlone:
    case State::kFraction:
      if (digit) {
        Digit(c, true);
        state_ = State::kFraction;
      } else {
        state_ = exponent_mark && state_ == State::kFraction
                     ? State::kExponentMark
                     : State::kNotANumber;
      }
      return;
    case State::kExponentMark:
      if (sign) {
        exponent_negative_ = c == '-';
        state_ = State::kExponentSign;
        return;
      }
      [[fallthrough]];
    case State::kExponentSign:
    case State::kExponent:
      if (digit) {
        ExponentDigit(c);
        state_ = State::kExponent;
      } else {
        state_ = State::kNotANumber;
      }
      return;
    case State::kNotANumber:
      return;
  }
}

void PriceReader::Digit(char c, bool in_fraction) {
  if (digits_.empty() && c == '0') {
    // A leading 0 is no significant digit, but after the point it still
    // moves the digits that follow.
    if (in_fraction) --scale_;
    return;
  }
  if (digits_.size() < kMaxDigits) {
    digits_ += c;
    if (in_fraction) --scale_;
    return;
  }
  // Past the digits kept, one before the point still multiplies by ten.
  more_ = more_ || c != '0';
  if (!in_fraction) ++scale_;
}

void PriceReader::ExponentDigit(char c) {
  exponent_ = std::min(exponent_ * 10 + (c - '0'), kExponentBound);
}

double PriceReader::Value() const {
  const bool complete = state_ == State::kInteger ||
                        state_ == State::kFraction ||
                        state_ == State::kExponent;
  if (!complete || digits_.empty()) return 0;  // "-0" is still no price
  // The digits kept, and a 1 after them for the digits past them that are
  // not 0: it rounds as they do, since no double lies between the two.
  std::string text = digits_;
  std::int64_t power = scale_ + (exponent_negative_ ? -exponent_ : exponent_);
  if (more_) {
    text += '1';
    --power;
  }
  power = std::clamp(power, -kExponentBound, kExponentBound);
  text += 'e';
  text += std::to_string(power);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(),
                                   value, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return negative_ ? -value : value;
}

double ParsePrice(std::string_view text) {
  PriceReader reader;
  reader.Begin();
  reader.Add(text);
  return reader.Value();
}

}  // namespace beans
