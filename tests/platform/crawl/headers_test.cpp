/*
 * Checks how header names are brought to one canonical form and how the ordered header list uses
 * it, so that lookups ignore case.
 */
#include "platform/crawl/headers.hpp"

#include <gtest/gtest.h>

namespace platform::crawl {
namespace {

TEST(CanonicalHeaderKey, UpperCasesWordStartsOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"content-type", "Content-Type"},
               {"X-REQUESTED-WITH", "X-Requested-With"},
               {"referer", "Referer"},
               {"www-authenticate", "Www-Authenticate"},
               {"a--b", "A--B"},
               {"x-1y", "X-1y"}};
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.out) << c.in;
  }
}

TEST(Headers, SetReplacesEveryValueInPlace) {
  Headers h;
  h.Set("accept", "a");
  h.Add("X-Two", "1");
  h.Add("x-two", "2");
  h.Add("Cookie", "c");
  // Both X-Two values become one at the first one's position, so Cookie still follows it.
  h.Set("X-TWO", "3");
  h.Set("accept", "b");
  EXPECT_EQ(h.entries(),
            (std::vector<Headers::Entry>{
                {"Accept", "b"}, {"X-Two", "3"}, {"Cookie", "c"}}));
  EXPECT_EQ(h.Get("x-two"), "3");
  h.Del("COOKIE");
  EXPECT_FALSE(h.Has("Cookie"));
  // Get returns an empty string for a missing header; Has tells that apart from an empty value.
  EXPECT_EQ(h.Get("Cookie"), "");
}

}  // namespace
}  // namespace platform::crawl
