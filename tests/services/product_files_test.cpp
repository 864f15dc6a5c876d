// Which file each picture address of a product gets: one rule for the
// store, which names a file as each download succeeds, and for the
// pictures fetched ahead, which may only go where the name is known first.
#include "services/product_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace services {
namespace {

using ::testing::ElementsAreArray;

// A name goes to the first address saved under it; a download that failed
// leaves its name free, and a numbered name already taken is skipped.
TEST(PictureNames, NumbersANameOnlyAnotherSavedAddressTook) {
  const struct {
    const char* url;
    const char* name;
    bool saved;
  } steps[] = {
      {"http://h/x/a.jpg", "a.jpg", true},
      {"http://h/y/a.jpg", "a-2.jpg", true},
      {"http://h/v/a-2.jpg", "a-2-2.jpg", true},
      {"http://h/u/a.jpg", "a-3.jpg", true},
      {"http://h/z/b.jpg", "b.jpg", false},
      {"http://h/w/b.jpg", "b.jpg", true},
  };
  PictureNames names;
  for (const auto& s : steps) {
    EXPECT_EQ(names.NameFor(s.url), s.name) << s.url;
    if (s.saved) names.Saved(s.url, s.name, std::string("/m/1/") + s.name);
  }
  ASSERT_NE(names.StoredFor("http://h/y/a.jpg"), nullptr);
  EXPECT_EQ(*names.StoredFor("http://h/y/a.jpg"), "/m/1/a-2.jpg");
  EXPECT_EQ(names.StoredFor("http://h/z/b.jpg"), nullptr);
  names.Clear();
  EXPECT_EQ(names.NameFor("http://h/y/a.jpg"), "a.jpg");
}

// The main picture repeated in the gallery is one picture, not two that
// want one name; two addresses of one name are fetched at the store's turn.
TEST(AddressesNamedAhead, GivesTheDistinctAddressesUnlessTwoWantOneName) {
  auto images = [](std::vector<std::string> urls) {
    std::vector<models::ProductImage> list;
    for (std::string& url : urls) {
      models::ProductImage image;
      image.ImageURL = std::move(url);
      list.push_back(std::move(image));
    }
    return list;
  };
  const struct {
    std::vector<std::string> urls;
    std::vector<std::string> ahead;
  } cases[] = {
      {{"h/a.jpg", "h/a.jpg", "h/b.jpg"}, {"h/a.jpg", "h/b.jpg"}},
      {{"h/a.jpg", "h/x/a-2.jpg"}, {"h/a.jpg", "h/x/a-2.jpg"}},
      {{"h/b.jpg", "x/p.jpg", "y/p.jpg"}, {}},
      {{"h/a/", "h/b/"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(AddressesNamedAhead(images(c.urls)), ElementsAreArray(c.ahead))
        << ::testing::PrintToString(c.urls);
  }
}

}  // namespace
}  // namespace services
