#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/backoffice.hpp"
#include "support/service.hpp"

namespace test_support {

// One goods item as its detail in the back office describes it; the fields
// are the detail's keys. `thumb` and `thumbs` are picture paths below
// /data/attachment/. An empty `goods_code` reads "B" and the id. A brace
// list gives id, title, price, sub_title, thumb and thumbs in this order;
// every field may be left out.
struct ShopGoods {
  std::string id{};
  std::string title{};
  std::string price = "1";
  std::string sub_title{};  // the keywords
  std::string thumb{};      // the main picture
  std::vector<std::string> thumbs{};
  std::string category = "茶";
  std::string goods_code{};
};

// A store manager's session cookie, as the back office hands it out.
inline constexpr char kShopCookie[] =
    "PHPSESSID=0123456789abcdefghijklmnop; shopId=355; warehose_id=0; "
    "storeId=; is_expired=1";

// A JSON string literal of `text` with every byte below 0x20, the quote and
// the backslash written \u00XX, so that any text reaches the service intact
// and its decoder has to undo every escape.
std::string JsonString(std::string_view text);

// The body of the back office's detail reply for `goods`.
std::string DetailJson(const ShopGoods& goods);

// The bytes the shop serves for picture `path`: they name the picture, so
// that a file saved under the wrong name shows, padded to `size` bytes.
std::string PictureBytes(std::string_view path, std::size_t size = 1000);

// Changes one reply before it goes out. It runs on the back office's
// thread, and the request waits for it, so it may also stand for something
// happening at that moment of an import (a database stopping, say).
using ReplyHook = std::function<void(BackOfficeReply&)>;

// Sends the reply's headers, with the length of its body, and then nothing.
void StallAfterHeaders(BackOfficeReply& reply);

// Options that start the service on `port` against the back office
// `office`, with `cookie` as the session cookie (nothing: none set) and the
// catalogue `database`, and without a .env file.
ServiceOptions ShopServiceOptions(const BackOffice& office, int port,
                                  std::optional<std::string> cookie,
                                  std::string database);

// A fixture shop on a BackOffice: goods-list pages, the detail of each goods
// item listed, every picture a detail names, and any picture served on its
// own (Picture, MissingPicture, OnPicture). A page without goods lists
// none; the detail of goods not listed is a 404. What is added or changed
// takes effect at once, also in the middle of an import.
//
// Build it on the test's thread; the back office's handlers read it under a
// lock of their own.
class Shop {
 public:
  explicit Shop(BackOffice& office, std::size_t picture_bytes = 1000);

  // Lists `goods` on list page `page`, after those listed there already, and
  // serves their details and pictures. Goods listed on two pages have one
  // detail, the one added last.
  Shop& Page(int page, std::vector<ShopGoods> goods);
  // Picture `path` answers 404.
  Shop& MissingPicture(const std::string& path);
  // Picture `path` is `bytes` rather than PictureBytes(path), for a test
  // that needs particular content (binary, large, or one it changes later).
  // Of this and MissingPicture, the call made last for a path holds.
  Shop& Picture(const std::string& path, std::string bytes);

  // `hook` changes every reply for list page `page`, for the detail of goods
  // `id`, or for picture `path`, replacing the one set before.
  Shop& OnList(int page, ReplyHook hook);
  Shop& OnDetail(const std::string& id, ReplyHook hook);
  Shop& OnPicture(const std::string& path, ReplyHook hook);

 private:
  struct State;
  void ServePicture(const std::string& path);

  BackOffice& office_;
  std::shared_ptr<State> state_;  // shared with the office's handlers
};

}  // namespace test_support
