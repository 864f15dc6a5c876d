#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/product_image.gen.hpp"
#include "platform/log/lines.hpp"

namespace util {
class PlacedPictures;
struct StoreTry;
}  // namespace util

namespace services {

// Where a product's pictures go, below the working directory: the media
// base and the product's id, as "/%s/%d/" (the picture store cleans the
// doubled slashes).
inline constexpr char kMediaBase[] = "/media/images/goods_library/";
std::string MediaDir(std::uint64_t product_id);

// Which file of its product's directory each picture address of one
// product gets: the last piece of its address (util::GetImageNameFromURL),
// numbered ("a-2.jpg", util::NumberedImageName) when a different address
// of the product saved before it took that name already; an address listed
// again is the same picture, and its rows share the file. The one rule for
// the store and for the pictures fetched ahead of it.
//
// Not thread-safe: one try of a product's store, or one look ahead.
class PictureNames {
 public:
  // The stored path that `url` was saved at, when it was.
  const std::string* StoredFor(std::string_view url) const;
  // The file name that `url` gets now.
  std::string NameFor(std::string_view url) const;
  // `url` was saved as `name`, at `stored`.
  void Saved(std::string url, std::string name, std::string stored);
  void Clear();

 private:
  std::map<std::string, std::string, std::less<>> stored_by_url_;
  std::set<std::string, std::less<>> names_used_;
};

// The distinct addresses of `images`, in list order, when the name each one
// gets is known before any of them is downloaded: when no two want the same
// name, since which of those would get the numbered one depends on which
// downloads succeed. None otherwise.
std::vector<std::string> AddressesNamedAhead(
    const std::vector<models::ProductImage>& images);

// The files of one try of a product's store: which name each address got
// (PictureNames), so that a repeated address is downloaded once and two
// addresses that end in the same file name keep a file each; and what the
// try put in place, so that only that is ever removed again.
//
// Not thread-safe: one store's, used one step at a time.
class ProductFiles {
 public:
  ProductFiles();
  ~ProductFiles();
  ProductFiles(const ProductFiles&) = delete;
  ProductFiles& operator=(const ProductFiles&) = delete;

  PictureNames& names() { return names_; }
  // Where the try writes down what it puts in place, from its first
  // picture on; `store` says whose try it is.
  util::PlacedPictures& PlacedBy(const util::StoreTry& store);

  // The try's rows committed: what it put in place stays.
  void Keep();
  // Takes away what a try that did not commit put in place: its pictures,
  // and the product's directory when this try made it and nothing else is
  // in it. Nothing of another store is touched; what cannot be removed is
  // said in `lines`.
  void Remove(platform::log::Lines& lines);

 private:
  void Clear();

  PictureNames names_;
  std::unique_ptr<util::PlacedPictures> placed_;
};

}  // namespace services
