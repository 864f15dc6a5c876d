#include "colly_service/parse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "util/tags.hpp"

namespace colly_service {
namespace {

using beans::GoodsID;
using beans::ProductBean;

// "" when the parse succeeded.
std::string ErrorText(const platform::Error& err) {
  return err ? err.ToString() : "";
}

std::vector<std::string> Ids(const std::vector<GoodsID>& ids) {
  std::vector<std::string> texts;
  for (const GoodsID& id : ids) texts.push_back(id.ID);
  return texts;
}

// A detail with only the fields that most cases look at.
ProductBean Bean(std::string source, std::string name,
                 std::vector<std::string> images) {
  ProductBean bean;
  bean.Source = std::move(source);
  bean.Name = std::move(name);
  bean.ImageList = std::move(images);
  return bean;
}

// The `error` member counts only when there is no `list`: with a list, error 1 is ignored. Outer
// keys match exactly, so "List" is no list, but keys inside an element match in any case and the
// last one wins, which turns "ID":"5","Id":"6" into 6. The list may itself be a string holding
// JSON. Null elements are dropped, and a list with nothing else is reported as having no data.
TEST(ParseGoodsIDs, ReadsTheListReply) {
  // Offsets in the messages count from the start of the list, not of the body: in [{"id":"1"},]
  // the bracket after the comma is byte 12.
  const std::string kDecode = "转换为 goodsIDs 对象失败: ";
  const struct {
    std::string body;
    std::string error;  // "" for success
    std::vector<std::string> ids = {};
  } cases[] = {
      {R"({"error":0,"list":[{"id":"11","title":"a"},{"id":"12"},{"id":"11"}]})",
       "",
       {"11", "12", "11"}},
      {R"({"error":1,"list":[{"id":"1"}]})", "", {"1"}},
      {R"({"list":[{"ID":"5","Id":"6"}],"Error":1})", "", {"6"}},
      {R"({"list":"[{\"id\":\"7\"},{\"id\":\"8\"}]"})", "", {"7", "8"}},
      {R"({"list":[null,{"id":"3"},null],"error":0})", "", {"3"}},
      {R"({"list":[{"id":null}]})", "", {""}},
      {" \r\n{\"list\":[{\"id\":\"9\"}]} <garbage", "", {"9"}},

      {R"({"error":1})", "数据不符合"},
      {R"({"error":"1","list2":[]})", "数据不符合"},
      {R"({"error":-1.5,"List":[{"id":"1"}]})", "数据不符合"},
      {R"({"error":true})", "数据不符合"},

      {R"({"error":0,"list":[]})", "无数据"},
      {R"({"list":[null]})", "无数据"},
      {R"({"list":"[]"})", "无数据"},

      {R"({"error":0})", kDecode + "no JSON value: the text is empty"},
      {R"({"error":"abc"})", kDecode + "no JSON value: the text is empty"},
      {R"({"error":1,"list":null})",
       kDecode + "no JSON value: the text is empty"},
      {"<html><body>Bad Gateway</body></html>",
       kDecode + "no JSON value: the text is empty"},
      {R"([{"list":[{"id":"1"}]}])",
       kDecode + "no JSON value: the text is empty"},
      {R"({"list":[{"id":11}]})",
       kDecode +
           R"(element 0, key "id": expected a string or null, got a number)"},
      {R"({"list":[{"id":"1"},{"id":"2"},{"id":3}]})",
       kDecode +
           R"(element 2, key "id": expected a string or null, got a number)"},
      {R"({"list":["11"]})",
       kDecode + "element 0: expected an object or null, got a string"},
      {R"({"list":{"id":"1"}})", kDecode + "expected an array, got an object"},
      {R"({"list":"null"})", kDecode + "expected an array, got null"},
      {R"({"list":1.50})", kDecode + "expected an array, got a number"},
      {R"({"list":[{"id":"1"},]})",
       kDecode + "invalid JSON at byte 12: syntax error"},
      {R"({"list":[{"id":"1"})",
       kDecode + "incomplete JSON: the text ends inside a value"},
  };
  for (const auto& c : cases) {
    // The old entry must be gone afterwards, on failure as on success.
    std::vector<GoodsID> ids = {{"stale"}};
    const platform::Error err = ParseGoodsIDs(c.body, ids);
    EXPECT_EQ(ErrorText(err), c.error) << c.body;
    EXPECT_EQ(Ids(ids), c.ids) << c.body;
  }
}

TEST(ParseGoodsIDs, KeepsTheDecoderErrorAsCause) {
  std::vector<GoodsID> ids;
  const platform::Error err = ParseGoodsIDs(R"({"list":[{"id":11}]})", ids);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "转换为 goodsIDs 对象失败");
  // Stops the test when there is no cause, as the next check dereferences it.
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.cause()->ToString(),
            R"(element 0, key "id": expected a string or null, got a number)");
}

// A list of `count` goods ids, 1 to count, and then `tail` (",null", say).
std::string ListOf(std::size_t count, const std::string& tail = "") {
  std::string list = R"({"list":[)";
  for (std::size_t i = 1; i <= count; ++i) {
    if (i > 1) list += ',';
    list += R"({"id":")" + std::to_string(i) + R"("})";
  }
  return list + tail + "]}";
}

TEST(ParseGoodsIDs, ReadsNoMoreIdsThanAPageMayList) {
  const std::string kTooMany = "the page lists more than 1000 goods ids";
  const struct {
    std::string body;
    std::string error;  // "" for success
  } cases[] = {
      {ListOf(kMaxListedIds), ""},
      {ListOf(kMaxListedIds, ",null,null"), ""},
      {ListOf(kMaxListedIds + 1), kTooMany},
      {ListOf(200'000), kTooMany},
      // Past the bound the list is still read to its end, and what is
      // wrong there is what it says.
      {ListOf(kMaxListedIds + 1, R"(,{"id":7})"),
       "转换为 goodsIDs 对象失败: element 1001, key \"id\": expected a "
       "string or null, got a number"},
  };
  for (const auto& c : cases) {
    std::vector<GoodsID> ids;
    const platform::Error err = ParseGoodsIDs(c.body, ids);
    EXPECT_EQ(ErrorText(err), c.error) << c.body.size();
    EXPECT_EQ(ids.size(), c.error.empty() ? kMaxListedIds : 0) << c.body.size();
  }
}

TEST(ReplyWasRead, OnlyAnEmptyListAndAnInvalidDetailWereRead) {
  std::vector<GoodsID> ids;
  ProductBean bean;
  const struct {
    platform::Error err;
    bool read;
  } cases[] = {
      {ParseGoodsIDs(R"({"list":[]})", ids), true},
      {ParseProductBean(R"({"goods":{"id":"1","title":"测试商品"}})", bean),
       true},
      {ParseGoodsIDs(R"({"error":1})", ids), false},
      {ParseGoodsIDs("<html>", ids), false},
      {ParseGoodsIDs(ListOf(kMaxListedIds + 1), ids), false},
      {ParseProductBean(R"({"error":1})", bean), false},
      {ParseProductBean(R"({"goods":[]})", bean), false},
      // A cause makes another failure, whatever its message.
      {platform::Error("无数据", platform::Error("cause")), false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err);
    EXPECT_EQ(ReplyWasRead(c.err), c.read) << c.err.ToString();
  }
}

// Here too `error` matters only when `goods` is absent, and "Goods" does not count as `goods`,
// while "ID" and "THUMBS" inside it are accepted. Numbers are not turned into text: a price of
// 129.9 without quotes refuses the whole detail. A detail that decodes must still pass the title
// and picture check.
TEST(ParseProductBean, ReadsTheDetailReply) {
  // Filled by position with mostly strings, so a changed field order in the bean could still
  // compile and mix up the texts.
  const ProductBean full = {
      "101",    "Linen shirt",        "LS-01",   "Shirts",
      "129.90", "linen shirt summer", "a/1.jpg", {"a/1.jpg", "a/2.jpg"}};
  // `stock` and `sku` have no field in the bean; they must be skipped, not refused.
  const std::string kFullGoods =
      R"({"id":"101","title":"Linen shirt","goods_code":"LS-01",)"
      R"("category":"Shirts","price":"129.90","sub_title":"linen shirt summer",)"
      R"("thumb":"a/1.jpg","thumbs":["a/1.jpg","a/2.jpg"],"stock":12,"sku":{}})";
  const std::string kDecode = "转换为 ProductBean 对象失败: ";
  const struct {
    std::string body;
    std::string error;
    ProductBean bean = {};
  } cases[] = {
      {R"({"error":0,"goods":)" + kFullGoods + "}", "", full},
      {R"({"error":1,"goods":)" + kFullGoods + "} trailing", "", full},
      {R"({"goods":{"ID":"7","Title":"Shirt","THUMBS":["x.jpg"]}})", "",
       Bean("7", "Shirt", {"x.jpg"})},
      {R"({"goods":{"title":"Shirt","thumbs":[""],"price":null}})", "",
       Bean("", "Shirt", {""})},

      {R"({"error":1})", "error 字段不为 0"},
      {R"({"error":"1","Goods":{"title":"Shirt","thumbs":["x"]}})",
       "error 字段不为 0"},

      {R"({"error":0})", kDecode + "no JSON value: the text is empty"},
      {R"({"error":1,"goods":null})",
       kDecode + "no JSON value: the text is empty"},
      {"<html>login</html>", kDecode + "no JSON value: the text is empty"},
      {R"({"goods":{"title":"Shirt","price":129.9,"thumbs":["x"]}})",
       kDecode + R"(key "price": expected a string or null, got a number)"},
      {R"({"goods":{"title":"Shirt","category":{"id":1},"thumbs":["x"]}})",
       kDecode + R"(key "category": expected a string or null, got an object)"},
      {R"({"goods":{"title":"Shirt","thumbs":"x.jpg"}})",
       kDecode + R"(key "thumbs": expected an array or null, got a string)"},
      {R"({"goods":[]})", kDecode + "expected an object, got an array"},

      {R"({"goods":{"title":"Shirt","thumbs":null}})", "无效数据"},
      {R"({"goods":{"title":"测试商品","thumbs":["x"]}})", "无效数据"},
      {R"({"goods":{"thumbs":["x"]}})", "无效数据"},
  };
  for (const auto& c : cases) {
    // A success must replace the bean as a whole: a reply without an id gives an empty `Source`,
    // not "stale". A failure must leave it untouched.
    const ProductBean stale = Bean("stale", "", {});
    ProductBean bean = stale;
    const platform::Error err = ParseProductBean(c.body, bean);
    EXPECT_EQ(ErrorText(err), c.error) << c.body;
    const ProductBean& want = c.error.empty() ? c.bean : stale;
    EXPECT_EQ(bean.Source, want.Source) << c.body;
    EXPECT_EQ(bean.Name, want.Name) << c.body;
    EXPECT_EQ(bean.Barcode, want.Barcode) << c.body;
    EXPECT_EQ(bean.Category, want.Category) << c.body;
    EXPECT_EQ(bean.Price, want.Price) << c.body;
    EXPECT_EQ(bean.Keywords, want.Keywords) << c.body;
    EXPECT_EQ(bean.Thumb, want.Thumb) << c.body;
    EXPECT_EQ(bean.ImageList, want.ImageList) << c.body;
  }
}

// Each text keeps at most its first 4 KiB, at a character; a detail whose
// text is longer than its column is read all the same, and
// FindUnstorableText says so of the converted product for what was kept
// as for what was sent.
TEST(ParseProductBean, KeepsTheFirst4KiBOfEachTextAndReadsTextsTooLong) {
  // thumb: "http://shop.test/data/attachment/" is 33
  const std::string shop_host = "shop.test";
  auto repeat = [](std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  auto member = [](ProductBean& bean, const std::string& key) {
    if (key == "id") return &bean.Source;
    if (key == "title") return &bean.Name;
    if (key == "goods_code") return &bean.Barcode;
    if (key == "category") return &bean.Category;
    if (key == "price") return &bean.Price;
    if (key == "sub_title") return &bean.Keywords;
    return &bean.Thumb;
  };
  const std::string spaces(1 << 20, ' ');
  const struct {
    std::string key;
    std::string value;
    std::string unstorable;  // the key FindUnstorableText names, or ""
    // Bytes kept (of a compacted sub_title: at most); 0: the whole value.
    std::size_t kept;
  } cases[] = {
      {"title", repeat("测", 255), "", 0},
      {"title", repeat("测", 256), "title", 0},
      {"title", repeat("😀", 256), "title", 0},
      {"title", std::string(9 << 20, 'x'), "title", 4096},
      {"title", repeat("测", 2000), "title", 4095},
      {"title", "x" + repeat("😀", 1500), "title", 4093},
      {"goods_code", std::string(64, 'c'), "", 0},
      {"goods_code", std::string(65, 'c'), "goods_code", 0},
      {"category", repeat("类", 65), "category", 0},
      {"category", repeat("类", 3 << 20), "category", 4095},
      // Stored as "tarvel_" and the id.
      {"id", std::string(38, '1'), "", 0},
      {"id", std::string(39, '1'), "id", 0},
      {"id", std::string(9 << 20, '1'), "id", 4096},
      {"price", std::string(9 << 20, '1'), "", 4096},
      // Stored as the keywords joined: separators count once, and runs of
      // them shrink as the text is read.
      {"sub_title", repeat("ab ", 85), "", 0},
      {"sub_title", repeat("ab ", 85) + "a", "sub_title", 0},
      {"sub_title", "a" + spaces + "b" + spaces + std::string(251, 'c'), "",
       4096},
      {"sub_title", repeat("测试 ", 3 << 20), "sub_title", 4095},
      // Stored as its address at the back office.
      {"thumb", std::string(512 - 33, 't'), "", 0},
      {"thumb", std::string(512 - 32, 't'), "thumb", 0},
      {"thumb", std::string(9 << 20, 't'), "thumb", 4096},
  };
  for (const auto& c : cases) {
    const std::string name = c.key + " of " + std::to_string(c.value.size());
    std::string body =
        R"({"goods":{"id":"7","title":"Shirt","thumbs":["x"],")" + c.key +
        R"(":")" + c.value + R"("}})";
    ProductBean bean;
    ASSERT_EQ(ErrorText(ParseProductBean(body, bean)), "") << name;
    const std::string& kept = *member(bean, c.key);
    if (c.key == "sub_title" && c.kept != 0) {
      EXPECT_LE(kept.size(), c.kept) << name;
      if (c.unstorable.empty()) {
        EXPECT_EQ(util::SplitTags2(kept), util::SplitTags2(c.value)) << name;
      }
    } else if (c.kept == 0) {
      EXPECT_EQ(kept, c.value) << name;
    } else {
      EXPECT_EQ(kept, c.value.substr(0, c.kept)) << name;
    }

    ProductBean whole = Bean("7", "Shirt", {"x"});
    *member(whole, c.key) = c.value;
    for (const ProductBean* b : {&bean, &whole}) {
      const auto text = beans::FindUnstorableText(
          beans::ConvertProduct(*b, shop_host).product);
      EXPECT_EQ(text ? std::string(text->key) : "", c.unstorable) << name;
    }
  }

  ProductBean bean;
  ASSERT_EQ(
      ErrorText(ParseProductBean(
          R"({"goods":{"title":"Shirt","thumbs":["",null,"a.jpg","",null]}})",
          bean)),
      "");
  EXPECT_EQ(bean.ImageList, std::vector<std::string>{"a.jpg"});
}

// The cut at 4 KiB changes only what is kept: whether the title names test
// goods and what the price is are decided on the whole texts, also where a
// key comes twice.
TEST(ParseProductBean, DecidesTheTitleAndPriceOnTheWholeTexts) {
  const std::string a(5000, 'a');
  const std::string zeros(5000, '0');
  // "test" written as escapes, which the parser hands over in pieces.
  const std::string escaped = R"(\u0074\u0065\u0073\u0074)";
  auto body = [](std::string members) {
    return R"({"goods":{"id":"7","thumbs":["x"],)" + members + "}}";
  };
  const struct {
    std::string body;
    bool valid;
    double price = 0;
  } cases[] = {
      {body(R"("title":")" + a + R"(test")"), false},
      {body(R"("title":")" + a + R"(测试")"), false},
      {body(R"("title":")" + a + escaped + R"(")"), false},
      {body(R"("title":")" + a + R"(Test")"), true},
      // The later value counts, as a whole.
      {body(R"("title":")" + a + R"(test","title":"Shirt")"), true},
      {body(R"("title":"Shirt","Title":")" + a + R"(test")"), false},
      {body(R"("title":"Shirt","price":"12.5)" + zeros + R"(")"), true, 12.5},
      {body(R"("title":"Shirt","price":"12.5)" + zeros + R"(x")"), true, 0},
      {body(R"("title":"Shirt","price":")" + zeros + R"(7")"), true, 7},
      {body(R"("title":"Shirt","price":"1)" + zeros + R"(")"), true, 0},
      {body(R"("title":"Shirt","price":"\u0031\u0032.5)" + zeros + R"(")"),
       true, 12.5},
      {body(R"("title":"Shirt","price":"12.5)" + zeros + R"(x","price":"3")"),
       true, 3},
      {body(R"("title":"Shirt","price":"12.5)" + zeros + R"(","price":null)"),
       true, 0},
  };
  for (const auto& c : cases) {
    const std::string name =
        c.body.substr(0, 60) + "... " + c.body.substr(c.body.size() - 30);
    ProductBean bean;
    const platform::Error err = ParseProductBean(c.body, bean);
    EXPECT_EQ(ErrorText(err), c.valid ? "" : "无效数据") << name;
    if (!c.valid) continue;
    EXPECT_LE(bean.Name.size(), beans::kKeptTextBytes) << name;
    EXPECT_LE(bean.Price.size(), beans::kKeptTextBytes) << name;
    EXPECT_EQ(std::get<0>(bean.ConvProductModel("shop.test")).Price, c.price)
        << name;
  }
}

TEST(Parse, SurvivesHostileBodies) {
  const std::string kDecode = "转换为 ProductBean 对象失败: ";
  ProductBean bean;
  std::vector<GoodsID> ids;

  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(ErrorText(ParseGoodsIDs("{\"list\":" + deep + "}", ids)),
            "转换为 goodsIDs 对象失败: JSON nested deeper than 64 levels at "
            "byte 64");
  EXPECT_EQ(ErrorText(ParseProductBean(std::string(100000, '{'), bean)),
            kDecode + "no JSON value: the text is empty");
  EXPECT_EQ(ErrorText(ParseProductBean(
                "{\"goods\":{\"a\":" + std::string(100000, '['), bean)),
            kDecode + "JSON nested deeper than 64 levels at byte 68");

  const std::string big(10 << 20, 'x');
  EXPECT_EQ(ErrorText(ParseProductBean(R"({"goods":{"id":"9","title":")" + big +
                                           R"(","thumbs":["x"]}})",
                                       bean)),
            "");
  EXPECT_EQ(bean.Name, big.substr(0, beans::kKeptTextBytes));

  EXPECT_EQ(
      ErrorText(ParseProductBean(
          "{\"goods\":{\"title\":\"\xe6\xb5\",\"thumbs\":[\"x\"]}}", bean)),
      kDecode + "invalid JSON at byte 10: syntax error");

  // Every cut of a valid reply is refused without fault, but the one that
  // only loses the text after `goods`.
  const std::string detail =
      R"({"error":0,"goods":{"id":"1","title":"Shirt \u6d4b","thumbs":["a"]}})";
  for (std::size_t n = 0; n + 1 < detail.size(); ++n) {
    EXPECT_TRUE(ParseProductBean(detail.substr(0, n), bean))
        << detail.substr(0, n);
  }
  EXPECT_FALSE(ParseProductBean(detail.substr(0, detail.size() - 1), bean));
  const std::string list = R"({"list":"[{\"id\":\"1\"},null]","error":0})";
  for (std::size_t n = 0; n < list.size(); ++n) {
    (void)ParseGoodsIDs(list.substr(0, n), ids);  // some cuts are complete
  }
}

}  // namespace
}  // namespace colly_service
