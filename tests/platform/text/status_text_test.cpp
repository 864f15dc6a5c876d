/*
 * Looks up status codes in one table and compares the phrases; codes without one, such as 0, 299
 * and 600, must give empty text.
 */
#include "platform/text/status_text.hpp"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(StatusText, KnownCodesAndNone) {
  const struct {
    int code;
    std::string_view phrase;
  } cases[] = {
      {200, "OK"},
      {404, "Not Found"},
      {418, "I'm a teapot"},
      {511, "Network Authentication Required"},
      {0, ""},
      {299, ""},
      {600, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusText(c.code), c.phrase) << c.code;
}

}  // namespace
}  // namespace platform::text
