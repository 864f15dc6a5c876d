#pragma once

#include <string>
#include <string_view>

#include "platform/json/decode.hpp"

namespace beans {

// Whether `title` names one of the shop's own test goods: it holds "test",
// matched byte for byte ("Test" is a real product name, "contest" is not
// spared), or "测试".
bool NamesTestGoods(std::string_view title);

// The same, decided piece by piece on the whole of a title as a reply's
// parser hands it over, a word split between two pieces included. It holds
// a few bytes, however long the title.
//
// Not thread-safe: one per text being read.
class TestGoodsWatch final : public platform::json::TextWatcher {
 public:
  void Begin() override;
  void Add(std::string_view piece) override;

  // Whether a title was read since the watch was made.
  bool begun() const { return begun_; }
  // Whether the title read since Begin names test goods.
  bool found() const { return found_; }

 private:
  bool begun_ = false;
  bool found_ = false;
  // The last bytes read, fewer than the longest word: where a word may
  // begin that the next piece ends.
  std::string tail_;
};

}  // namespace beans
