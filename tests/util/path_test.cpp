/*
 * Checks path and image-name helpers against tables of inputs and expected results. Each test
 * walks its own local table. The checks are non-fatal, so a failing row prints its input and the
 * remaining rows still run.
 */
#include "util/path.hpp"

#include <gtest/gtest.h>

#include "util/image.hpp"

namespace util {
namespace {

// A ".." cancels the piece before it and vanishes at the root, but a relative path keeps what it
// cannot cancel: in "a/../../b" the first removes "a", the second stays, giving "../b".
TEST(CleanPath, CleansLexically) {
  const struct {
    const char* path;
    const char* clean;
  } cases[] = {
      {"//media/images/goods_library//42/", "/media/images/goods_library/42"},
      {"//media/images/goods_library//42//a.jpg",
       "/media/images/goods_library/42/a.jpg"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/../../..", "/"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"../../a", "../../a"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"", "."},
      {"/", "/"},
      {"///", "/"},
      {"./", "."},
      {"a//b", "a/b"},
      {"...", "..."},
      {"/a/..b/.c", "/a/..b/.c"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.path), c.clean) << c.path;
}

// A shared text prefix is not enough: "/workshop/a.jpg" starts with "/work" but leaves it
// mid-piece.
TEST(IsBelow, OnlyStrictlyBelow) {
  const struct {
    const char* dir;
    const char* path;
    bool below;
  } cases[] = {
      {"/work", "/work/a.jpg", true}, {"/work", "/work/m/a.jpg", true},
      {"/work", "/work", false},      {"/work", "/workshop/a.jpg", false},
      {"/work", "/wor", false},       {"/work", "/", false},
      {"/", "/a.jpg", true},          {"/", "/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsBelow(c.dir, c.path), c.below) << c.dir << " " << c.path;
  }
}

// Queries, fragments and percent escapes stay in the name, which can also be empty or "..".
TEST(GetImageNameFromURL, TakesTheLastPieceUnchanged) {
  const struct {
    const char* url;
    const char* name;
  } cases[] = {
      {"http://h/data/attachment/images/a.jpg", "a.jpg"},
      {"http://h/data/attachment/images/a.jpg?v=2", "a.jpg?v=2"},
      {"http://h/a%20b.jpg#top", "a%20b.jpg#top"},
      {"http://h/images/", ""},
      {"", ""},
      {"a.jpg", "a.jpg"},
      {"http://h/images/..", ".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetImageNameFromURL(c.url), c.name) << c.url;
  }
}

// Leading dots start no extension, so ".htaccess" gets its counter at the end; a query stays
// behind the extension.
TEST(NumberedImageName, PutsTheCounterBeforeTheExtension) {
  const struct {
    const char* name;
    int n;
    const char* numbered;
  } cases[] = {
      {"a.jpg", 2, "a-2.jpg"},     {"a", 3, "a-3"},
      {"a.b.jpg", 2, "a.b-2.jpg"}, {".htaccess", 2, ".htaccess-2"},
      {".a.jpg", 2, ".a-2.jpg"},   {"..a", 2, "..a-2"},
      {"a.", 2, "a-2."},           {"a.jpg?v=2", 10, "a-10.jpg?v=2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NumberedImageName(c.name, c.n), c.numbered) << c.name;
  }
}

}  // namespace
}  // namespace util
