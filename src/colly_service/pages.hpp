#pragma once

#include <string>
#include <vector>

#include "beans/product_bean.hpp"
#include "platform/crawl/client.hpp"
#include "platform/error.hpp"

namespace colly_service {

// The back office's goods-list page `page`, 20 goods to a page.
std::string ListPageUrl(int page);

// The back office's detail page of goods `goods_id`.
std::string DetailPageUrl(const std::string& goods_id);

// The process log line of a list page or detail request that failed:
// "详情页请求失败: <error>, URL: <the URL visited>".
std::string RequestFailureLine(const platform::crawl::Reply& reply,
                               const platform::Error& err);

// The ids of `ids` with repeats removed, each at its first occurrence.
std::vector<std::string> DistinctIds(const std::vector<beans::GoodsID>& ids);

}  // namespace colly_service
