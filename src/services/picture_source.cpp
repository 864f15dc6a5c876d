/*
 * Downloads a picture at the moment the store asks for it, with the options derived from the back
 * office settings on each call.
 */
#include "services/picture_source.hpp"

#include "util/image.hpp"

namespace services {

std::pair<std::string, platform::Error> PictureDownloads::Save(
    const std::string& url, std::string_view dir, std::string_view file_name,
    util::PlacedPictures& placed, platform::log::Lines& lines) {
  return util::SaveImageFromURL(url, dir, file_name,
                                settings::PictureDownloadOptions(back_office_),
                                &lines, &placed);
}

}  // namespace services
