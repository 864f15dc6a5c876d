#pragma once

#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/log/lines.hpp"
#include "util/journal.hpp"

namespace util {

// The pictures that one try of a product's store has put into its
// product's directory, and the directory when the try made it. Each is
// written down before it takes its place, in a journal of the try's own in
// the process's directory of part files, which is emptied once the try
// has ended (for a later try to use): Keep when its rows committed, Remove
// when they did not. So a
// journal that its process left when it died tells the next start what the
// try had put in place (RemoveLeftPartFiles), and the database which of it
// to keep. The journal names them by their stored paths, relative to the
// root directory as rows name them ("/media/images/goods_library/42/a.jpg").
//
// Not thread-safe: one store's, used one step at a time.
class PlacedPictures {
 public:
  explicit PlacedPictures(StoreTry store);
  // A try that has not ended (its store went with an exception) leaves
  // its journal to the start after its process.
  ~PlacedPictures();
  PlacedPictures(const PlacedPictures&) = delete;
  PlacedPictures& operator=(const PlacedPictures&) = delete;

  // Before the product's directory is made, by its stored path ("/media/
  // images/goods_library/42"): a crash then leaves no directory that
  // nothing accounts for.
  platform::Error WillMakeDirectory(const std::string& stored_dir);
  // The try made it, at `dir`; it goes with the try's pictures.
  void MadeDirectory(const std::string& dir);
  // Before the file `identity` takes its place, by its stored path.
  platform::Error WillPlace(const std::string& stored, FileIdentity identity);
  // It took it, at `full`.
  void Placed(const std::string& full, FileIdentity identity);

  // The try's rows committed: its files stay, and its journal goes.
  void Keep();
  // They did not: each of its files that is still at its path goes, then
  // the directory it made unless something else is in it, then its
  // journal. What cannot be removed is said in `lines` (the process log
  // when null).
  void Remove(platform::log::Lines* lines);

 private:
  struct Entry {
    std::string full;
    FileIdentity identity;
  };
  platform::Error Write(const std::string& record);
  void EndJournal();

  StoreTry store_;
  std::string journal_;  // its path, once made
  int fd_ = -1;          // open on it, appending
  std::vector<Entry> placed_;
  std::string made_dir_;
};

}  // namespace util
