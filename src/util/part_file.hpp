#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "util/placed_pictures.hpp"

namespace util {

// A picture's body on its way to disk: a part file in this process's
// directory of part files, "<name>.XXXXXX.part", that takes the target's
// name only when the download is complete, so that readers never see half
// a picture and a failed download keeps the older file. Dropped without
// Place, it is closed and removed.
//
// Not thread-safe: one per download.
class PartFile {
 public:
  PartFile() = default;
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Makes the file for a picture that will be called `name`.
  platform::Error Create(std::string_view name);
  platform::Error Write(std::string_view data);
  // Closes the file, checked: a failed close may mean lost data, so such a
  // file never takes the target's name.
  platform::Error Close();

  // Gives the closed file the name `target` (`stored`, as the catalogue
  // knows it). A picture of a store (`placed` given) never replaces what is
  // at its path, which would be another store's, and is written down
  // before it takes its place; any other replaces it.
  platform::Error Place(const std::string& target, const std::string& stored,
                        PlacedPictures* placed);

 private:
  platform::Error CloseFd();
  // Some file systems cannot rename without replacing (EINVAL): a second
  // link to the file refuses an existing name just as well.
  platform::Error RenameWithoutReplacing(const std::string& target);

  int fd_ = -1;
  std::string path_;
};

}  // namespace util
