#include "beans/test_goods.hpp"

#include <gtest/gtest.h>

#include <string>

namespace beans {
namespace {

// Every title read in two and in three pieces, cut at every byte (inside a
// character too), is judged as the whole title.
TEST(TestGoodsWatch, FindsAWordSplitBetweenPieces) {
  const struct {
    std::string title;
    bool test_goods;
  } cases[] = {
      {"test", true},     {"a test shirt", true}, {"contest", true},
      {"测试", true},     {"新品测试装", true},   {"Test shirt", false},
      {"tes t", false},   {"测 试", false},       {"shirt", false},
      {"tetestst", true}, {"测测试试", true},     {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NamesTestGoods(c.title), c.test_goods) << c.title;
    const std::string& t = c.title;
    for (std::size_t i = 0; i <= t.size(); ++i) {
      for (std::size_t j = i; j <= t.size(); ++j) {
        TestGoodsWatch watch;
        watch.Begin();
        watch.Add("tes");  // forgotten at the next Begin
        watch.Begin();
        watch.Add(t.substr(0, i));
        watch.Add(t.substr(i, j - i));
        watch.Add(t.substr(j));
        EXPECT_EQ(watch.found(), c.test_goods)
            << t << " cut at " << i << " and " << j;
      }
    }
  }
}

}  // namespace
}  // namespace beans
