#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/crawl/download.hpp"
#include "platform/error.hpp"
#include "platform/log/lines.hpp"

namespace util {

// The file name of the picture at `url`: its last "/"-separated piece,
// unchanged (a query or fragment stays part of it). "" when the address
// ends in "/" or is empty.
std::string GetImageNameFromURL(std::string_view url);

// The service's working directory as an absolute path, determined on the
// first call and kept, together with the failure to determine it: once
// that failed, every later call reports the same failure.
//
// Thread-safe: simultaneous first calls determine it once.
std::pair<std::filesystem::path, platform::Error> getRootDir();

// Downloads the picture at `url` into `dir` (relative to the root
// directory, even when it begins with "/") under the file name
// GetImageNameFromURL(url), and returns its stored path: the cleaned join
// of `dir` and the name, such as "/media/images/goods_library/42/a.jpg".
// The body goes to a part file in the process's directory of part files
// (see RemoveLeftPartFiles), which takes the target's name only once the
// download is complete: a failed download leaves no file behind and keeps
// an older file of that name as it was.
//
// Thread-safe: downloads share only the directory of part files, made
// once under a lock; each thread reuses its own connections.
std::pair<std::string, platform::Error> SaveImageFromURL(std::string_view url,
                                                         std::string_view dir);

// The same, saved under `file_name` instead, its lines (a file that could
// not be closed) held in `lines` when given.
std::pair<std::string, platform::Error> SaveImageFromURL(
    std::string_view url, std::string_view dir, std::string_view file_name,
    platform::log::Lines* lines = nullptr);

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
  friend FetchedImage FetchImage(std::string_view url);
  friend std::pair<std::string, platform::Error> PlaceImage(
      FetchedImage fetched, std::string_view url, std::string_view dir,
      std::string_view file_name, platform::log::Lines* lines);
  std::unique_ptr<Impl> impl_;
};

// Downloads the picture at `url` ahead, for PlaceImage. Nothing is
// reported here: PlaceImage reports the download's failure as
// SaveImageFromURL would. An address whose name cannot be saved is not
// even requested.
FetchedImage FetchImage(std::string_view url);

// What SaveImageFromURL(url, dir, file_name) gives, the download taken from
// `fetched`: the same checks and directories first, and the same failures.
// A picture whose download could not even start ahead (its part file) is
// downloaded now.
std::pair<std::string, platform::Error> PlaceImage(
    FetchedImage fetched, std::string_view url, std::string_view dir,
    std::string_view file_name, platform::log::Lines* lines = nullptr);

// The part files of a process's downloads are in one directory of its own,
// media/images/goods_library/.parts-<pid>-XXXXXX below the root directory,
// made at its first download and locked (flock) for as long as the
// process lives. This removes every such directory whose lock it can take,
// with the part files in it, however young: their process has died. Those
// of a live process stay, however long a picture fetched ahead waits for
// its turn. Part files that earlier versions left beside their targets
// (".<name>.XXXXXX.part") go once their last write is older than a
// download may take (its 60-second limit): a younger one may still be
// written by an instance of such a version sharing media/. Returns how
// many part files it removed; a failure to remove one is logged.
int RemoveLeftPartFiles();

// The name for the n-th (n >= 2) different picture that wants `name` in one
// directory: the counter goes before the extension, or at the end when
// there is none ("a.jpg" -> "a-2.jpg", "a" -> "a-2", "a.b.jpg" ->
// "a.b-2.jpg"). Leading dots are no extension: ".htaccess" -> ".htaccess-2".
std::string NumberedImageName(std::string_view name, int n);

namespace internal {

// SaveImageFromURL with other limits than the service's; for tests that
// cannot wait for the real time limit.
std::pair<std::string, platform::Error> SaveImageFromURL(
    std::string_view url, std::string_view dir, std::string_view file_name,
    const platform::crawl::DownloadOptions& options,
    platform::log::Lines* lines = nullptr);

}  // namespace internal
}  // namespace util
