#include "beans/price.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace beans {
namespace {

std::string Zeros(std::size_t n) { return std::string(n, '0'); }

// Texts far longer than the digits the reader keeps, read as the number
// the whole text stands for (the short forms: ConvProductModel's test).
TEST(PriceReader, ReadsTheWholeTextHoweverLong) {
  // 2^53 + 1 lies halfway between two doubles: the digits after it, however
  // far out, decide which way it rounds.
  const std::string tie = "9007199254740993";
  const struct {
    std::string text;
    double price;
  } cases[] = {
      {"12.5" + Zeros(5000), 12.5},
      {"12.5" + Zeros(5000) + "x", 0},
      {"12.5" + Zeros(5000) + " ", 0},
      {"12.5" + Zeros(5000) + "e", 0},
      {Zeros(5000) + "12.5", 12.5},
      {"-" + Zeros(5000), 0},
      {"+" + Zeros(5000) + ".25", 0.25},
      {"1" + Zeros(308), 1e308},
      {"1" + Zeros(309), 0},  // past the largest double
      {"0." + Zeros(5000) + "1", 0},
      {"0." + Zeros(5000) + "5e5001", 5},
      {"1" + Zeros(5000) + "e-5000", 1},
      {"1e" + Zeros(5000) + "2", 100},
      {"1e" + std::string(5000, '9'), 0},
      {"1e-" + std::string(5000, '9'), 0},
      {tie, 9007199254740992.0},
      {tie + "." + Zeros(1000), 9007199254740992.0},
      {tie + "." + Zeros(1000) + "1", 9007199254740994.0},
      {tie + Zeros(1000) + "e-1000", 9007199254740992.0},
      {tie + Zeros(1000) + "1e-1001", 9007199254740994.0},
      {"-" + tie + "." + Zeros(1000) + "1", -9007199254740994.0},
  };
  for (const auto& c : cases) {
    const std::string name = c.text.substr(0, 40) + "... (" +
                             std::to_string(c.text.size()) + " bytes)";
    const double price = ParsePrice(c.text);
    EXPECT_EQ(price, c.price) << name;
    EXPECT_FALSE(price == 0 && std::signbit(price)) << name;
  }
}

TEST(PriceReader, ReadsPiecesAsTheWholeTextAndStartsOverAtBegin) {
  for (const std::string text :
       {"12.50", "-3e2", "1.5E-1", ".5", "5.", "1e", "+", "1.2.3", "12x",
        "0.000125", "9007199254740993.0001"}) {
    const double whole = ParsePrice(text);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      PriceReader reader;
      reader.Begin();
      reader.Add("not a number");
      reader.Begin();
      reader.Add(text.substr(0, cut));
      reader.Add(text.substr(cut));
      EXPECT_EQ(reader.Value(), whole) << text << " cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace beans
