#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/crawl/download.hpp"
#include "platform/error.hpp"
#include "platform/log/lines.hpp"
#include "util/placed_pictures.hpp"
#include "util/root_dir.hpp"  // IWYU pragma: export

namespace util {

// The file name of the picture at `url`: its last "/"-separated piece,
// unchanged (a query or fragment stays part of it). "" when the address
// ends in "/" or is empty.
std::string GetImageNameFromURL(std::string_view url);

// Downloads the picture at `url` into `dir` (relative to the root
// directory, even when it begins with "/") under the file name
// GetImageNameFromURL(url), and returns its stored path: the cleaned join
// of `dir` and the name, such as "/media/images/goods_library/42/a.jpg".
// The download goes as `options` say: the service's go where requests to
// the back office may go (settings::PictureDownloadOptions). The body goes
// to a part file in the process's directory of part files
// (util/parts_dir.hpp), which takes the target's name only once the
// download is complete: a failed download leaves no file behind and keeps
// an older file of that name as it was; a complete one replaces it.
//
// Thread-safe: downloads share only the directory of part files, made
// once under a lock; each thread reuses its own connections.
std::pair<std::string, platform::Error> SaveImageFromURL(
    std::string_view url, std::string_view dir,
    const platform::crawl::DownloadOptions& options);

// The same, saved under `file_name` instead, its lines (a file that could
// not be closed) held in `lines` when given. A picture of a product's
// store, `placed` given, never replaces a file already at its path, which
// is another store's: it fails ("创建文件失败: rename to ...: File exists"),
// and the other file stays as it was. Its directory, when the store makes
// it, and its file are written down in `placed` before they are made.
std::pair<std::string, platform::Error> SaveImageFromURL(
    std::string_view url, std::string_view dir, std::string_view file_name,
    const platform::crawl::DownloadOptions& options,
    platform::log::Lines* lines = nullptr, PlacedPictures* placed = nullptr);

// A picture downloaded before the directory it goes to is known: a part
// file in the process's directory of part files until PlaceImage gives it
// its place. Dropped unplaced, it is removed.
//
// Not thread-safe: one owner at a time; it may move between threads.
class FetchedImage {
 public:
  FetchedImage();
  ~FetchedImage();
  FetchedImage(FetchedImage&&) noexcept;
  FetchedImage& operator=(FetchedImage&&) noexcept;

  // The status of the download's final response; 0 when there was none.
  int status() const;
  // The Retry-After of a final response that failed the download; "" when
  // there was none.
  std::string_view retry_after() const;

  struct Impl;  // defined where pictures are saved

 private:
  friend FetchedImage FetchImage(
      std::string_view url, const platform::crawl::DownloadOptions& options);
  friend std::pair<std::string, platform::Error> PlaceImage(
      FetchedImage fetched, std::string_view url, std::string_view dir,
      std::string_view file_name,
      const platform::crawl::DownloadOptions& options,
      platform::log::Lines* lines, PlacedPictures* placed);
  std::unique_ptr<Impl> impl_;
};

// Downloads the picture at `url` ahead, as `options` say, for PlaceImage.
// Nothing is reported here: PlaceImage reports the download's failure as
// SaveImageFromURL would. An address whose name cannot be saved is not
// even requested.
FetchedImage FetchImage(std::string_view url,
                        const platform::crawl::DownloadOptions& options);

// What SaveImageFromURL(url, dir, file_name, options, lines, placed)
// gives, the download taken from `fetched`: the same checks and
// directories first, and the same failures. A picture whose download could
// not even start ahead (its part file) is downloaded now, as `options` say.
std::pair<std::string, platform::Error> PlaceImage(
    FetchedImage fetched, std::string_view url, std::string_view dir,
    std::string_view file_name, const platform::crawl::DownloadOptions& options,
    platform::log::Lines* lines = nullptr, PlacedPictures* placed = nullptr);

// The name for the n-th (n >= 2) different picture that wants `name` in one
// directory: the counter goes before the extension, or at the end when
// there is none ("a.jpg" -> "a-2.jpg", "a" -> "a-2", "a.b.jpg" ->
// "a.b-2.jpg"). Leading dots are no extension: ".htaccess" -> ".htaccess-2".
std::string NumberedImageName(std::string_view name, int n);

}  // namespace util
