/*
 * Serves a made-up shop through a BackOffice: handlers for the goods list, the goods detail and
 * each named picture build their replies from one shared State when a request comes in. The
 * builder methods change that State under its mutex and, where a picture is concerned, also
 * register a handler for its path. A handler copies what it needs under the lock, releases it, and
 * then runs the hook set for that page, id or path on the finished reply. The remaining functions
 * turn goods into JSON, make picture bytes and fill in service options.
 */
#include "support/shop.hpp"

#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace test_support {
namespace {

constexpr char kListPath[] = "/shop/manage/goods/list";
constexpr char kDetailPath[] = "/shop/manage/goods/edit";
constexpr char kPicturePrefix[] = "/data/attachment/";

// The items must be JSON already, since they are joined as they stand: {"id":"1"} and {"id":"2"}
// give [{"id":"1"},{"id":"2"}], and no items give [].
std::string JsonList(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
  return "[" + out + "]";
}

}  // namespace

std::string JsonString(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c < 0x20 || c == '"' || c == '\\') {
      out += "\\u00";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string DetailJson(const ShopGoods& g) {
  std::vector<std::string> thumbs;
  for (const std::string& t : g.thumbs) thumbs.push_back(JsonString(t));
  const std::string code = g.goods_code.empty() ? "B" + g.id : g.goods_code;
  return R"({"error":0,"goods":{"id":)" + JsonString(g.id) + R"(,"title":)" +
         JsonString(g.title) + R"(,"goods_code":)" + JsonString(code) +
         R"(,"category":)" + JsonString(g.category) + R"(,"price":)" +
         JsonString(g.price) + R"(,"sub_title":)" + JsonString(g.sub_title) +
         R"(,"thumb":)" + JsonString(g.thumb) + R"(,"thumbs":)" +
         JsonList(thumbs) + "}}";
}

std::string PictureBytes(std::string_view path, std::size_t size) {
  std::string body = "picture " + std::string(path) + " ";
  // This cuts as well as pads: with size 10, the path a/b.jpg leaves just "picture a/", so small
  // sizes can make two pictures look alike.
  body.resize(size, '\x7f');
  return body;
}

ServiceOptions ShopServiceOptions(const BackOffice& office, int port,
                                  std::optional<std::string> cookie,
                                  std::string database) {
  ServiceOptions o = OnPort(port);
  o.dotenv = "";
  o.env["SHOP_HOST"] = office.host();
  o.env["SHOP_CA_FILE"] = office.ca_file().string();
  o.env["SHOP_COOKIE"] = std::move(cookie);
  o.database = std::move(database);
  return o;
}

void StallAfterHeaders(BackOfficeReply& reply) { reply.stall_after = 0; }

// Handlers hold their own shared_ptr to this, so it outlives the Shop for as long as the office
// keeps them. The maps and sets are touched only with mu held; picture_bytes is set once, before
// the first handler is registered.
struct Shop::State {
  // The hook for `key`, or one that changes nothing.
  template <typename Key>
  ReplyHook HookOf(const std::map<Key, ReplyHook>& hooks,
                   const Key& key) const {
    // The caller must hold mu. The result is a copy, so it can still be run after the lock is
    // released, even if the test replaces the hook meanwhile.
    auto it = hooks.find(key);
    return it == hooks.end() ? ReplyHook([](BackOfficeReply&) {}) : it->second;
  }

  std::size_t picture_bytes = 0;
  std::mutex mu;
  std::map<int, std::vector<std::string>> pages;  // goods ids in list order
  std::map<std::string, ShopGoods> details;
  std::set<std::string> missing;
  std::map<std::string, std::string> bytes;  // by picture path
  std::map<int, ReplyHook> list_hooks;
  std::map<std::string, ReplyHook> detail_hooks;
  std::map<std::string, ReplyHook> picture_hooks;
};

Shop::Shop(BackOffice& office, std::size_t picture_bytes)
    : office_(office), state_(std::make_shared<State>()) {
  state_->picture_bytes = picture_bytes;
  // Hooks run outside the lock: one may block the back office for a while,
  // and the test may change the shop meanwhile.
  office_.Handle(kListPath, [s = state_](const BackOfficeRequest& r) {
    // A request without a page number counts as page 0.
    const int page = std::stoi(r.QueryValue("page").value_or("0"));
    std::vector<std::string> items;
    ReplyHook hook;
    {
      std::lock_guard lock(s->mu);
      auto it = s->pages.find(page);
      if (it != s->pages.end()) {
        for (const std::string& id : it->second) {
          items.push_back(R"({"id":)" + JsonString(id) + "}");
        }
      }
      hook = s->HookOf(s->list_hooks, page);
    }
    BackOfficeReply reply =
        BackOfficeReply::Json(R"({"error":0,"list":)" + JsonList(items) + "}");
    hook(reply);
    return reply;
  });
  office_.Handle(kDetailPath, [s = state_](const BackOfficeRequest& r) {
    const std::string id = r.QueryValue("goods_id").value_or("");
    // Unknown goods keep this 404. The hook is looked up for them too, so OnDetail can also change
    // the reply for an id that is on no page.
    BackOfficeReply reply = BackOfficeReply::Json("{}", 404);
    ReplyHook hook;
    {
      std::lock_guard lock(s->mu);
      auto it = s->details.find(id);
      if (it != s->details.end()) {
        reply = BackOfficeReply::Json(DetailJson(it->second));
      }
      hook = s->HookOf(s->detail_hooks, id);
    }
    hook(reply);
    return reply;
  });
}

Shop& Shop::Page(int page, std::vector<ShopGoods> goods) {
  for (ShopGoods& g : goods) {
    // Copied now, because g is moved into the details before the pictures are registered.
    std::vector<std::string> pictures = g.thumbs;
    pictures.push_back(g.thumb);
    {
      std::lock_guard lock(state_->mu);
      // This has to come before the move on the next line, which may leave g.id empty.
      state_->pages[page].push_back(g.id);
      state_->details[g.id] = std::move(g);
    }
    for (const std::string& p : pictures) {
      // Goods without a main picture add an empty path above; skipping it avoids a handler for the
      // bare attachment prefix.
      if (!p.empty()) ServePicture(p);
    }
  }
  return *this;
}

Shop& Shop::MissingPicture(const std::string& path) {
  {
    std::lock_guard lock(state_->mu);
    // Bytes stored earlier for the path may stay, because the picture handler looks at this set
    // first.
    state_->missing.insert(path);
  }
  ServePicture(path);
  return *this;
}

Shop& Shop::Picture(const std::string& path, std::string bytes) {
  {
    std::lock_guard lock(state_->mu);
    // Without this a path once marked missing would go on answering 404, whatever bytes are stored
    // for it.
    state_->missing.erase(path);
    state_->bytes[path] = std::move(bytes);
  }
  ServePicture(path);
  return *this;
}

Shop& Shop::OnList(int page, ReplyHook hook) {
  std::lock_guard lock(state_->mu);
  state_->list_hooks[page] = std::move(hook);
  return *this;
}

Shop& Shop::OnDetail(const std::string& id, ReplyHook hook) {
  std::lock_guard lock(state_->mu);
  state_->detail_hooks[id] = std::move(hook);
  return *this;
}

Shop& Shop::OnPicture(const std::string& path, ReplyHook hook) {
  {
    std::lock_guard lock(state_->mu);
    state_->picture_hooks[path] = std::move(hook);
  }
  // The path may belong to no listed goods, and the hook can run only if a handler exists for it.
  ServePicture(path);
  return *this;
}

void Shop::ServePicture(const std::string& path) {
  // The handler captures just the path and the State and looks up the content for each request, so
  // later changes need no new handler.
  office_.Handle(
      kPicturePrefix + path, [s = state_, path](const BackOfficeRequest&) {
        BackOfficeReply reply;
        reply.headers = {{"Content-Type", "image/jpeg"}};
        ReplyHook hook;
        {
          std::lock_guard lock(s->mu);
          if (s->missing.contains(path)) {
            reply.status = 404;
            reply.body = "no such picture";
          } else if (auto it = s->bytes.find(path); it != s->bytes.end()) {
            reply.body = it->second;
          } else {
            reply.body = PictureBytes(path, s->picture_bytes);
          }
          hook = s->HookOf(s->picture_hooks, path);
        }
        hook(reply);
        return reply;
      });
}

}  // namespace test_support
