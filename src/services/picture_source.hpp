#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/log/lines.hpp"
#include "settings/settings.hpp"

namespace util {
class PlacedPictures;
}

namespace services {

// Where the pictures that a product's store saves come from.
class PictureSource {
 public:
  virtual ~PictureSource() = default;
  // The picture at `url`, saved in `dir` as `file_name` the way
  // util::SaveImageFromURL saves a store's picture, written down in
  // `placed`: its stored path, or the failure. What it logs goes into
  // `lines`.
  virtual std::pair<std::string, platform::Error> Save(
      const std::string& url, std::string_view dir, std::string_view file_name,
      util::PlacedPictures& placed, platform::log::Lines& lines) = 0;
};

// Every picture downloaded from `back_office` when the store comes to it.
//
// Thread-safe: holds nothing that changes.
class PictureDownloads final : public PictureSource {
 public:
  // `back_office` must outlive it.
  explicit PictureDownloads(const settings::BackOffice& back_office)
      : back_office_(back_office) {}
  std::pair<std::string, platform::Error> Save(
      const std::string& url, std::string_view dir, std::string_view file_name,
      util::PlacedPictures& placed, platform::log::Lines& lines) override;

 private:
  const settings::BackOffice& back_office_;
};

}  // namespace services
