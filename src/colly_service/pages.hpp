#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "beans/product_bean.hpp"
#include "platform/crawl/client.hpp"
#include "platform/error.hpp"

namespace colly_service {

// The goods-list page `page` of the back office on `shop_host`, 20 goods
// to a page.
std::string ListPageUrl(std::string_view shop_host, int page);

// The detail page of goods `goods_id` of the back office on `shop_host`.
std::string DetailPageUrl(std::string_view shop_host,
                          const std::string& goods_id);

// The process log line of a list page or detail request that failed:
// "详情页请求失败: <error>, URL: <the URL visited>".
std::string RequestFailureLine(const platform::crawl::Reply& reply,
                               const platform::Error& err);

// The ids of `ids` with repeats removed, each at its first occurrence.
std::vector<std::string> DistinctIds(const std::vector<beans::GoodsID>& ids);

}  // namespace colly_service
