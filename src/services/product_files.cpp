/*
 * Picks a file name for each picture address of a product and tracks what one store try put on
 * disk. NameFor only proposes a name; Saved records it, and later answers depend on that.
 * AddressesNamedAhead goes through the same steps without downloading. Keep and Remove both end
 * the try and leave the object empty.
 */
#include "services/product_files.hpp"

#include <utility>

#include "util/image.hpp"
#include "util/placed_pictures.hpp"

namespace services {

std::string MediaDir(std::uint64_t product_id) {
  return "/" + std::string(kMediaBase) + "/" + std::to_string(product_id) + "/";
}

const std::string* PictureNames::StoredFor(std::string_view url) const {
  auto it = stored_by_url_.find(url);
  return it == stored_by_url_.end() ? nullptr : &it->second;
}

std::string PictureNames::NameFor(std::string_view url) const {
  std::string name = util::GetImageNameFromURL(url);
  if (!names_used_.contains(name)) return name;
  // With a.jpg taken it tries a-2.jpg, then a-3.jpg, until one is free.
  for (int n = 2;; ++n) {
    std::string numbered = util::NumberedImageName(name, n);
    if (!names_used_.contains(numbered)) return numbered;
  }
}

void PictureNames::Saved(std::string url, std::string name,
                         std::string stored) {
  names_used_.insert(std::move(name));
  stored_by_url_.emplace(std::move(url), std::move(stored));
}

void PictureNames::Clear() {
  stored_by_url_.clear();
  names_used_.clear();
}

std::vector<std::string> AddressesNamedAhead(
    const std::vector<models::ProductImage>& images) {
  PictureNames names;
  std::vector<std::string> urls;
  for (const models::ProductImage& image : images) {
    const std::string& url = image.ImageURL;
    if (names.StoredFor(url) != nullptr) continue;
    std::string name = names.NameFor(url);
    // A numbered name means that two addresses want the same one, so the whole list is given up.
    if (name != util::GetImageNameFromURL(url)) return {};
    names.Saved(url, std::move(name), "");
    urls.push_back(url);
  }
  return urls;
}

// Defined here, where PlacedPictures is a complete type, as the unique_ptr needs.
ProductFiles::ProductFiles() = default;
ProductFiles::~ProductFiles() = default;

util::PlacedPictures& ProductFiles::PlacedBy(const util::StoreTry& store) {
  // Later calls ignore their store until Keep or Remove has cleared this.
  if (!placed_) placed_ = std::make_unique<util::PlacedPictures>(store);
  return *placed_;
}

void ProductFiles::Keep() {
  if (placed_) placed_->Keep();
  Clear();
}

void ProductFiles::Remove(platform::log::Lines& lines) {
  if (placed_) placed_->Remove(&lines);
  Clear();
}

void ProductFiles::Clear() {
  names_.Clear();
  placed_.reset();
}

}  // namespace services
