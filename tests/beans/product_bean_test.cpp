#include "beans/product_bean.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace beans {
namespace {

// The table pins the title rule as case-sensitive: "test" in lower case is refused anywhere, even
// inside "contest", while "Test" and "TEST" pass. The Chinese word for test is refused at either
// end. For pictures only the length of the list counts, so a list with one empty path is valid.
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
  // A null bean is refused, not dereferenced.
  EXPECT_FALSE(IsValidBean(nullptr));
}

class ConvProductModelTest : public ::testing::Test {
 protected:
  static constexpr const char* kShopHost = "shop.test:8443";
  static constexpr const char* kBase = "http://shop.test:8443/data/attachment/";
};

TEST_F(ConvProductModelTest, ReadsThePriceAsAWholeDecimalNumber) {
  const double kMax = std::numeric_limits<double>::max();
  const struct {
    const char* text;
    double price;
  } cases[] = {
      {"12.50", 12.5},
      {"0", 0},
      {"-3", -3},
      {"+3", 3},
      {".5", 0.5},
      {"5.", 5},
      {"1e3", 1000},
      {"1.5E-1", 0.15},
      {"2e+2", 200},
      {"007", 7},
      {"-0", 0},
      {"-0.0e5", 0},
      {"1.7976931348623157e308", kMax},
      // Not a number over the whole text.
      {"abc", 0},
      {"", 0},
      {" 12.50", 0},
      {"12.50 ", 0},
      {"¥12", 0},
      {"12,50", 0},
      {"1_000", 0},
      {".", 0},
      {"+", 0},
      {"-", 0},
      {"1e", 0},
      {"e5", 0},
      {"1e+", 0},
      {"1.2.3", 0},
      {"--1", 0},
      {"１２", 0},
      {"12\n", 0},
      // Forms that a general number parser takes but the price column
      // would refuse.
      {"NaN", 0},
      {"nan", 0},
      {"Inf", 0},
      {"-inf", 0},
      {"infinity", 0},
      {"Infinity", 0},
      {"0x10", 0},
      {"0x1p3", 0},
      {"0X1P-2", 0},
      // Out of range.
      {"1e309", 0},
      {"-1e309", 0},
      {"1e-400", 0},
  };
  for (const auto& c : cases) {
    ProductBean bean;
    bean.Price = c.text;
    auto [product, images, err] = bean.ConvProductModel(kShopHost);
    EXPECT_EQ(product.Price, c.price) << c.text;
    EXPECT_FALSE(std::signbit(product.Price) && product.Price == 0) << c.text;
    EXPECT_FALSE(err);
  }
}

TEST_F(ConvProductModelTest, CopiesTextsAndMakesTheSourceKey) {
  ProductBean bean;
  bean.Source = " 1234";
  bean.Name = "  \"Red\" 连衣裙 ";
  bean.Barcode = "A-01";
  bean.Category = "服装";
  bean.Price = "99";
  bean.Keywords = "红色 连衣裙，夏季";
  auto [product, images, err] = bean.ConvProductModel(kShopHost);
  EXPECT_EQ(product.Source, "tarvel_ 1234");
  EXPECT_EQ(product.Name, bean.Name);
  EXPECT_EQ(product.Barcode, "A-01");
  EXPECT_EQ(product.Category, "服装");
  EXPECT_EQ(product.Price, 99);
  EXPECT_EQ(product.Keywords, "红色,连衣裙,夏季");
  EXPECT_EQ(product.Thumb, "");
  EXPECT_EQ(product.ID, 0u);
  EXPECT_EQ(product.Seq, 0);
  EXPECT_EQ(product.Status, 0);
  EXPECT_TRUE(images.empty());
  EXPECT_FALSE(err);

  bean.Source = "";
  EXPECT_EQ(std::get<0>(bean.ConvProductModel(kShopHost)).Source, "tarvel_");
}

TEST_F(ConvProductModelTest, ListsTheMainPictureFirstAndSkipsEmptyPaths) {
  const std::string base = kBase;
  struct Image {
    std::string url;
    bool is_main;
    bool operator==(const Image&) const = default;
  };
  const struct {
    const char* thumb;
    std::vector<std::string> list;
    std::string product_thumb;
    std::vector<Image> images;
  } cases[] = {
      {"images/a.jpg",
       {"", "images/b.jpg"},
       base + "images/a.jpg",
       {{base + "images/a.jpg", true}, {base + "images/b.jpg", false}}},
      {"",
       {"", "images/b.jpg", "images/c.jpg"},
       "",
       {{base + "images/b.jpg", false}, {base + "images/c.jpg", false}}},
      // The main picture repeated in the gallery stays twice.
      {"a.jpg",
       {"a.jpg"},
       base + "a.jpg",
       {{base + "a.jpg", true}, {base + "a.jpg", false}}},
      // Paths are appended as they are.
      {"/images/a b.jpg",
       {"http://elsewhere/x.jpg"},
       base + "/images/a b.jpg",
       {{base + "/images/a b.jpg", true},
        {base + "http://elsewhere/x.jpg", false}}},
      {"", {"", ""}, "", {}},
      {"", {}, "", {}},
  };
  for (const auto& c : cases) {
    ProductBean bean;
    bean.Thumb = c.thumb;
    bean.ImageList = c.list;
    auto [product, images, err] = bean.ConvProductModel(kShopHost);
    EXPECT_EQ(product.Thumb, c.product_thumb);
    std::vector<Image> got;
    for (const auto& image : images) {
      got.push_back({image.ImageURL, image.IsMain});
      EXPECT_EQ(image.ProductID, 0u);
      EXPECT_EQ(image.ID, 0u);
      EXPECT_EQ(image.Seq, 0);
      EXPECT_EQ(image.Status, 0);
    }
    EXPECT_EQ(got, c.images) << c.thumb;
  }
}

}  // namespace
}  // namespace beans
