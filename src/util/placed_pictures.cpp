#include "util/placed_pictures.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/log/logger.hpp"
#include "util/parts_dir.hpp"

namespace util {

using platform::Error;
using platform::SystemError;

namespace {

void Say(platform::log::Lines* lines, const std::string& message) {
  if (lines != nullptr) {
    lines->Log(message);
  } else {
    platform::log::Log(message);
  }
}

}  // namespace

PlacedPictures::PlacedPictures(StoreTry store) : store_(std::move(store)) {}

PlacedPictures::~PlacedPictures() {
  if (fd_ >= 0) ::close(fd_);
}

Error PlacedPictures::Write(const std::string& record) {
  std::string text = record;
  if (fd_ < 0) {
    auto [dir, err] = ProcessPartsDirectory();
    if (err) return err;
    std::string path;
    for (int attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
      path = dir + "/" + JournalName(RandomSuffix());
      fd_ = ::open(path.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
      if (fd_ < 0 && errno != EEXIST) return SystemError("open " + path, errno);
    }
    if (fd_ < 0) return Error("no free journal name in " + dir);
    journal_ = std::move(path);
    // Whose journal it is goes with its first record, in one write: a
    // journal never lists what it cannot say the owner of.
    text = StoreRecord(store_) + text;
  }
  // One write each: a process that dies leaves whole records, and at most
  // the last one cut short.
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write " + journal_, errno);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error PlacedPictures::WillMakeDirectory(const std::string& stored_dir) {
  return Write(DirectoryRecord(stored_dir));
}

void PlacedPictures::MadeDirectory(const std::string& dir) { made_dir_ = dir; }

Error PlacedPictures::WillPlace(const std::string& stored,
                                FileIdentity identity) {
  return Write(PictureRecord(stored, identity));
}

void PlacedPictures::Placed(const std::string& full, FileIdentity identity) {
  placed_.push_back({full, identity});
}

void PlacedPictures::Keep() {
  placed_.clear();
  made_dir_.clear();
  EndJournal();
}

void PlacedPictures::Remove(platform::log::Lines* lines) {
  for (const Entry& e : placed_) {
    // Another store's file at that path now is none of this one's.
    if (IdentityOf(e.full) != e.identity) continue;
    if (::unlink(e.full.c_str()) != 0 && errno != ENOENT) {
      Say(lines, "removing " + e.full + " of a product not stored failed: " +
                     platform::ErrnoText(errno));
    }
  }
  // Kept when something else is in it.
  if (!made_dir_.empty()) ::rmdir(made_dir_.c_str());
  placed_.clear();
  made_dir_.clear();
  EndJournal();
}

void PlacedPictures::EndJournal() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  // A journal that cannot go would only make the next start ask again.
  ::unlink(journal_.c_str());
  journal_.clear();
}

}  // namespace util
