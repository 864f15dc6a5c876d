#include "beans/product_bean.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace beans {
namespace {

TEST(IsValidBean, WantsARealTitleAndAPicture) {
  const std::vector<std::string> pictures = {"a.jpg"};
  const struct {
    const char* name;
    std::vector<std::string> images;
    bool valid;
  } cases[] = {
      {"Test shirt", pictures, true},
      {"TEST shirt", pictures, true},
      {"contest shirt", pictures, false},
      {"shirt test", pictures, false},
      {"测试商品", pictures, false},
      {"新品测试", pictures, false},
      {"", pictures, false},
      {"shirt", {}, false},
      {"shirt", {""}, true},
  };
  for (const auto& c : cases) {
    ProductBean bean;
    bean.Name = c.name;
    bean.ImageList = c.images;
    EXPECT_EQ(IsValidBean(&bean), c.valid) << c.name;
  }
  EXPECT_FALSE(IsValidBean(nullptr));
}

}  // namespace
}  // namespace beans
