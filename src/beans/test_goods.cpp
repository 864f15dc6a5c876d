/*
 * Searches a title for the test words, either whole or piece by piece. The watch looks in each
 * piece and in the seam with the bytes before it, and after a find ignores further pieces until
 * Begin.
 */
#include "beans/test_goods.hpp"

#include <algorithm>
#include <array>

namespace beans {
namespace {

constexpr std::array<std::string_view, 2> kTestWords = {"test", "测试"};
constexpr std::size_t kLongestWord =
    std::max(kTestWords[0].size(), kTestWords[1].size());

}  // namespace

bool NamesTestGoods(std::string_view title) {
  return std::any_of(kTestWords.begin(), kTestWords.end(),
                     [title](std::string_view word) {
                       return title.find(word) != std::string_view::npos;
                     });
}

void TestGoodsWatch::Begin() {
  begun_ = true;
  found_ = false;
  tail_.clear();
}

void TestGoodsWatch::Add(std::string_view piece) {
  if (found_ || piece.empty()) return;
  // A word that begins in the tail ends within its length of the piece.
  std::string seam = tail_;
  seam.append(piece.substr(0, kLongestWord - 1));
  found_ = NamesTestGoods(seam) || NamesTestGoods(piece);
  const std::size_t keep = kLongestWord - 1;
  if (piece.size() >= keep) {
    tail_.assign(piece.substr(piece.size() - keep));
  } else {
    // A piece under 5 bytes lies wholly in the seam, so older bytes stay too: "t", "e", "st" give
    // "test".
    tail_ = seam.substr(seam.size() - std::min(seam.size(), keep));
  }
}

}  // namespace beans
