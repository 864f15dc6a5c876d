#include "colly_service/parse.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "platform/json/key_reader.hpp"

namespace colly_service {

using platform::Error;

namespace {

constexpr std::string_view kNoGoods = "无数据";
constexpr std::string_view kInvalidDetail = "无效数据";

}  // namespace

Error ParseGoodsIDs(std::string_view body, std::vector<beans::GoodsID>& ids) {
  ids.clear();
  const platform::json::KeyReader reader(body);
  const platform::json::RawValue list = reader.Find("list");
  // A page that carries its list is read whatever its error code says, so
  // `error` only matters, and is only looked up, when `list` is missing.
  if (!list.present() && reader.Find("error").ToInteger() != 0) {
    return Error("数据不符合");
  }
  std::vector<beans::GoodsID> decoded;
  // The ids past the bound are read into one record, each over the one
  // before, so that they cost nothing while the rest of the list is
  // checked.
  beans::GoodsID past_bound;
  bool too_many = false;
  std::string storage;
  if (Error err = platform::json::DecodeRecords<beans::GoodsID>(
          list.Text(storage), beans::GoodsIDFields(), [&] {
            if (decoded.size() < kMaxListedIds) return &decoded.emplace_back();
            too_many = true;
            past_bound = {};
            return &past_bound;
          })) {
    return Error("转换为 goodsIDs 对象失败", std::move(err));
  }
  if (too_many) {
    return Error(
        fmt::format("the page lists more than {} goods ids", kMaxListedIds));
  }
  if (decoded.empty()) return Error(std::string(kNoGoods));
  ids = std::move(decoded);
  return {};
}

Error ParseProductBean(std::string_view body, beans::ProductBean& bean) {
  const platform::json::KeyReader reader(body);
  const platform::json::RawValue goods = reader.Find("goods");
  if (!goods.present() && reader.Find("error").ToInteger() != 0) {
    return Error("error 字段不为 0");
  }
  beans::ProductBean decoded;
  std::string storage;
  if (Error err = platform::json::DecodeRecord(
          goods.Text(storage), beans::ProductBeanFields(), decoded)) {
    return Error("转换为 ProductBean 对象失败", std::move(err));
  }
  if (!beans::IsValidBean(&decoded)) return Error(std::string(kInvalidDetail));
  bean = std::move(decoded);
  return {};
}

bool ReplyWasRead(const Error& parse_error) {
  return parse_error.cause() == nullptr &&
         (parse_error.message() == kNoGoods ||
          parse_error.message() == kInvalidDetail);
}

}  // namespace colly_service
