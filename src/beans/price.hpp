#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/decode.hpp"

namespace beans {

// Reads a price text piece by piece, as a reply's parser hands it over, and
// tells the number that the whole text stands for: 0 unless all of it is a
// decimal number (an optional sign, digits with an optional fraction or a
// fraction alone, an optional exponent; no blanks, no "NaN" or "Inf", no
// hexadecimal form: the price column refuses what those would give) within
// the range of a double. However long the text, it holds at most
// kMaxDigits of its digits, so a price of megabytes is decided as exactly
// as a short one and costs no more.
//
// Not thread-safe: one per text being read.
class PriceReader final : public platform::json::TextWatcher {
 public:
  // More than the 767 significant digits that can decide how a decimal
  // number rounds to a double: past them, digits only count as something
  // more than zero.
  static constexpr std::size_t kMaxDigits = 800;

  void Begin() override;
  void Add(std::string_view piece) override;

  // Whether a text was read since the reader was made.
  bool begun() const { return begun_; }
  // The price of the text read since Begin.
  double Value() const;

 private:
  enum class State : std::uint8_t {
    kStart,         // nothing yet
    kSign,          // a sign alone
    kInteger,       // digits
    kPointAlone,    // "." with no digit before it, or a sign and "."
    kFraction,      // digits and ".", and maybe digits after it
    kExponentMark,  // "e" or "E" after the number
    kExponentSign,  // and its sign
    kExponent,      // and its digits
    kNotANumber,    // the text can no longer be a number
  };

  void Step(char c);
  void Digit(char c, bool in_fraction);
  void ExponentDigit(char c);

  bool begun_ = false;
  State state_ = State::kStart;
  bool negative_ = false;
  // The significant digits, from the first that is not 0, up to kMaxDigits;
  // the number is digits_ times ten to the power of scale_ plus exponent.
  std::string digits_;
  bool more_ = false;  // a digit other than 0 past kMaxDigits
  std::int64_t scale_ = 0;
  std::int64_t exponent_ = 0;  // as written, up to a bound far past any
                               // double's
  bool exponent_negative_ = false;
};

// The price `text` stands for, as PriceReader reads it.
double ParsePrice(std::string_view text);

}  // namespace beans
