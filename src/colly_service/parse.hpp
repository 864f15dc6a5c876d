#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "beans/product_bean.hpp"
#include "platform/error.hpp"

namespace colly_service {

// Read the body of a crawl reply (status and headers play no part).

// The most goods ids one list page may list, far above the 20 a page is
// asked for: each id listed costs its detail crawl's memory until the
// page's details are all in, so a page's memory stays bounded whatever it
// lists.
inline constexpr std::size_t kMaxListedIds = 1000;

// The goods ids of a goods-list page, in page order, repeats included. On
// failure `ids` is left empty and the error is one of "数据不符合",
// "转换为 goodsIDs 对象失败: <cause>", "the page lists more than 1000 goods
// ids" (kMaxListedIds) or "无数据". A null element of the page's list is
// no goods item and is skipped.
platform::Error ParseGoodsIDs(std::string_view body,
                              std::vector<beans::GoodsID>& ids);

// The goods detail of a detail page, only when IsValidBean accepts it. On
// failure `bean` is left untouched and the error is one of "error 字段不为
// 0", "转换为 ProductBean 对象失败: <cause>" or "无效数据". A text longer than
// its column does not fail here: the detail counts as crawled, and its
// insert fails at the store (beans::FindUnstorableText tells so ahead).
// Each text keeps at most its first beans::kKeptTextBytes.
platform::Error ParseProductBean(std::string_view body,
                                 beans::ProductBean& bean);

// Whether a failure of ParseGoodsIDs or ParseProductBean still read its
// reply: a page that lists no goods ("无数据"), or a detail that is not
// valid ("无效数据"). Every other failure is a reply that could not be read.
bool ReplyWasRead(const platform::Error& parse_error);

}  // namespace colly_service
