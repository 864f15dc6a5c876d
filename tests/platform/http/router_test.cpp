/*
 * Tables of inputs and expected results for how a request path is matched to a route, how text is
 * escaped for HTML and which methods count as standard.
 */
#include "platform/http/router.hpp"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

// Escapes are compared as written: %64 stands for d, yet /%64ata is not /data. Extra slashes are
// forgiven at the end only, so //data fails while // still matches the root.
TEST(PathMatches, IgnoresCaseAndTrailingSlashesButNotEscapes) {
  const struct {
    const char* route;
    const char* path;
    bool match;
  } cases[] = {
      {"/data", "/data", true},
      {"/data", "/DATA", true},
      {"/data", "/data/", true},
      {"/data", "/Data//", true},
      {"/data", "/dat", false},
      {"/data", "/data/x", false},
      {"/data", "/%64ata", false},
      {"/data", "//data", false},
      {"/", "/", true},
      {"/", "//", true},
      {"/data", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathMatches(c.route, c.path), c.match)
        << c.route << " " << c.path;
  }
}

TEST(EscapeHtml, ReplacesTheFiveCharacters) {
  EXPECT_EQ(EscapeHtml(R"(/a&b'c<d>e"f%20)"),
            "/a&amp;b&#39;c&lt;d&gt;e&#34;f%20");
}

TEST(IsStandardMethod, ComparesExactly) {
  for (const char* m : {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT",
                        "OPTIONS", "TRACE", "PATCH"}) {
    EXPECT_TRUE(IsStandardMethod(m)) << m;
  }
  for (const char* m : {"get", "FOO", "PROPFIND", ""}) {
    EXPECT_FALSE(IsStandardMethod(m)) << m;
  }
}

}  // namespace
}  // namespace platform::http
