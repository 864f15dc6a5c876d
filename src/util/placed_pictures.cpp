#include "util/placed_pictures.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/log/lines.hpp"
#include "util/parts_dir.hpp"

namespace util {

using platform::Error;

namespace {

// The journals of this process's tries that ended, emptied and kept open
// for the next tries while others are under way: a try then makes no file
// and removes none, each of which would wait for the directory that the
// downloads' part files make and remove theirs in all the time. Once no
// try is under way they go, so that nothing is left of them between
// imports.
//
// Thread-safe: stores of several threads take and give at once, under
// mu_.
class JournalFiles {
 public:
  static JournalFiles& Process() {
    // Never destroyed: a store may end its try as the process ends.
    static JournalFiles* const files = new JournalFiles;
    return *files;
  }

  // An empty journal in `dir`, the process's directory of part files.
  Error Take(const std::string& dir, int& fd, std::string& path) {
    {
      std::lock_guard lock(mu_);
      // A parent's, inherited through fork, or those of a directory that
      // was removed from under the process: none is this one's to write.
      if (pid_ != ::getpid() || dir_ != dir) {
        for (const Journal& j : free_) ::close(j.fd);
        free_.clear();
        pid_ = ::getpid();
        dir_ = dir;
        taken_ = 0;
      }
      ++taken_;
      if (!free_.empty()) {
        fd = free_.back().fd;
        path = std::move(free_.back().path);
        free_.pop_back();
        return {};
      }
    }
    auto [file, err] =
        CreateUniqueFile(dir, JournalName, O_APPEND, 0644, "journal");
    if (!err) {
      fd = file.fd;
      path = std::move(file.path);
      return {};
    }
    std::lock_guard lock(mu_);
    --taken_;
    return err;
  }

  // The journal open on `fd` at `path`, its try ended: emptied for the
  // next try, or removed when it cannot be.
  void Give(int fd, std::string path) {
    const bool emptied = ::ftruncate(fd, 0) == 0;
    Journal journal{fd, std::move(path)};
    std::vector<Journal> gone;
    {
      std::lock_guard lock(mu_);
      if (pid_ != ::getpid()) {
        ::close(fd);
        return;
      }
      // Only one of the directory in use serves a later try.
      if (emptied && journal.path.starts_with(dir_ + "/")) {
        free_.push_back(std::move(journal));
      } else {
        gone.push_back(std::move(journal));
      }
      gone = TryEnded(std::move(gone));
    }
    Remove(gone);
  }

  // The same, its try not ended (its store went with an exception): it
  // stays as it is, for the start after this process.
  void Leave(int fd) {
    std::vector<Journal> gone;
    {
      std::lock_guard lock(mu_);
      ::close(fd);
      if (pid_ != ::getpid()) return;
      gone = TryEnded({});
    }
    Remove(gone);
  }

 private:
  struct Journal {
    int fd;
    std::string path;
  };
  JournalFiles() = default;

  static void Remove(const std::vector<Journal>& journals) {
    for (const Journal& j : journals) {
      ::close(j.fd);
      // One that cannot go would only make the next start ask again.
      ::unlink(j.path.c_str());
    }
  }

  // One try fewer under way (under mu_): with none left, every emptied
  // journal goes too. Gives those to remove, `gone` among them.
  std::vector<Journal> TryEnded(std::vector<Journal> gone) {
    if (taken_ > 0 && --taken_ > 0) return gone;
    gone.insert(gone.end(), free_.begin(), free_.end());
    free_.clear();
    return gone;
  }

  std::mutex mu_;
  pid_t pid_ = 0;
  std::string dir_;
  int taken_ = 0;  // by tries under way
  std::vector<Journal> free_;
};

}  // namespace

PlacedPictures::PlacedPictures(StoreTry store) : store_(std::move(store)) {}

PlacedPictures::~PlacedPictures() {
  if (fd_ >= 0) JournalFiles::Process().Leave(fd_);
}

Error PlacedPictures::Write(const std::string& record) {
  std::string text = record;
  if (fd_ < 0) {
    auto [dir, err] = ProcessPartsDirectory();
    if (err) return err;
    if (Error take_err = JournalFiles::Process().Take(dir, fd_, journal_)) {
      fd_ = -1;
      return take_err;
    }
    // Whose journal it is goes with its first record, in one write: a
    // journal never lists what it cannot say the owner of.
    text = StoreRecord(store_) + text;
  }
  // One write each: a process that dies leaves whole records, and at most
  // the last one cut short.
  return WriteAll(fd_, text, journal_);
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
      platform::log::LogTo(lines, "removing " + e.full +
                                      " of a product not stored failed: " +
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
  JournalFiles::Process().Give(fd_, std::move(journal_));
  fd_ = -1;
  journal_.clear();
}

}  // namespace util
