/*
 * Builds the back office's list and detail addresses around the host from the environment, and
 * thins a page's goods ids to one of each.
 */
#include "colly_service/pages.hpp"

#include <unordered_set>

#include "beans/shop_host.hpp"
#include "platform/crawl/client.hpp"

namespace colly_service {

std::string ListPageUrl(int page) {
  return "https://" + beans::ShopHost() +
         "/shop/manage/goods/list?status=1&page=" + std::to_string(page) +
         "&pageSize=20";
}

std::string DetailPageUrl(const std::string& goods_id) {
  return "https://" + beans::ShopHost() + "/shop/manage/goods/edit?goods_id=" +
         platform::crawl::QueryEscape(goods_id);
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
