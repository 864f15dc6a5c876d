// The reader of the back office's replies: the top-level key reader and the
// record decoder, through the list and detail parses that use them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "beans/product_bean.hpp"
#include "check.hpp"
#include "colly_service/parse.hpp"
#include "platform/json/key_reader.hpp"

namespace {

// Empty text passes, since the UTF-8 check has no byte to reject.
void CheckText(const std::string& text) {
  fuzz::Check(fuzz::IsValidUtf8(text), "a decoded text is not valid UTF-8");
}

void CheckBean(const beans::ProductBean& b) {
  // The limit counts bytes, not characters, so a text cut to fit must also end on a whole UTF-8
  // sequence to pass both checks.
  for (const std::string* s : {&b.Source, &b.Name, &b.Barcode, &b.Category,
                               &b.Price, &b.Keywords, &b.Thumb}) {
    CheckText(*s);
    fuzz::Check(s->size() <= beans::kKeptTextBytes,
                "a detail kept more of a text than its limit");
  }
  // Image entries are checked for encoding only, not for length.
  for (const std::string& s : b.ImageList) CheckText(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  // Seeded with one entry so that a failed parse has to clear the list; starting empty, the check
  // below would pass even if the parse never touched it.
  std::vector<beans::GoodsID> ids{{"sentinel"}};
  if (platform::Error err = colly_service::ParseGoodsIDs(body, ids)) {
    fuzz::Check(ids.empty(), "a failed list parse left ids behind");
  } else {
    fuzz::Check(!ids.empty(), "a list parse succeeded without ids");
    for (const beans::GoodsID& id : ids) CheckText(id.ID);
  }

  // The detail parse has the opposite contract on failure: the bean must keep what it held before.
  beans::ProductBean bean;
  bean.Name = "sentinel";
  if (platform::Error err = colly_service::ParseProductBean(body, bean)) {
    fuzz::Check(bean.Name == "sentinel" && bean.ImageList.empty(),
                "a failed detail parse changed the bean");
  } else {
    fuzz::Check(beans::IsValidBean(&bean), "an invalid bean was accepted");
    CheckBean(bean);
  }

  // The key reader's own conversions on whatever the keys hold.
  const platform::json::KeyReader reader(body);
  // Runs even when both parses failed; the conversion results are dropped because only a crash
  // matters here.
  for (std::string_view key : {"error", "list", "goods", "message"}) {
    platform::json::RawValue value = reader.Find(key);
    const std::string_view raw = value.raw();
    // An empty view need not point into the body, so only non-empty ones have their bounds
    // compared.
    if (!raw.empty()) {
      fuzz::Check(raw.data() >= body.data() &&
                      raw.data() + raw.size() <= body.data() + body.size(),
                  "a raw value lies outside the document");
    }
    (void)value.ToInteger();
    (void)value.ToText();
  }
  return 0;
}
