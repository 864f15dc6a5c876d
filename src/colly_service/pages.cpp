#include "colly_service/pages.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace colly_service {

std::string ListPageUrl(std::string_view shop_host, int page) {
  return "https://" + std::string(shop_host) +
         "/shop/manage/goods/list?status=1&page=" + std::to_string(page) +
         "&pageSize=20";
}

std::string DetailPageUrl(std::string_view shop_host,
                          const std::string& goods_id) {
  return "https://" + std::string(shop_host) +
         "/shop/manage/goods/edit?goods_id=" +
         platform::crawl::QueryEscape(goods_id);
}

std::string RequestFailureLine(const platform::crawl::Reply& reply,
                               const platform::Error& err) {
  return fmt::format("详情页请求失败: {}, URL: {}\n", err.ToString(),
                     reply.request.url);
}

std::vector<std::string> DistinctIds(const std::vector<beans::GoodsID>& ids) {
  std::vector<std::string> distinct;
  std::unordered_set<std::string> seen;
  for (const beans::GoodsID& id : ids) {
    // insert reports true only for an id not seen yet: b, a, b gives b, a.
    if (seen.insert(id.ID).second) distinct.push_back(id.ID);
  }
  return distinct;
}

}  // namespace colly_service
