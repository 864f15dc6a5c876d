#include "util/parts_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <random>
#include <vector>

#include "platform/crawl/download.hpp"
#include "platform/log/logger.hpp"
#include "util/path.hpp"
#include "util/root_dir.hpp"

namespace util {
namespace {

using platform::Error;
using platform::SystemError;

constexpr std::string_view kPicturesDir = "media/images/goods_library";
constexpr std::string_view kPartsDirPrefix = ".parts-";

// Six random letters and digits, as mkstemp would choose.
std::string RandomSuffix() {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random(std::random_device{}());
  std::uniform_int_distribution<size_t> pick(0, kLetters.size() - 1);
  std::string suffix(6, ' ');
  for (char& c : suffix) c = kLetters[pick(random)];
  return suffix;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether `name` is one that PartsDirectory gives: ".parts-", the maker's
// pid, "-", six letters or digits (mkdtemp's).
bool IsPartsDirName(std::string_view name) {
  if (!name.starts_with(kPartsDirPrefix)) return false;
  name.remove_prefix(kPartsDirPrefix.size());
  const size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos) return false;
  std::string_view pid = name.substr(0, dash);
  std::string_view random = name.substr(dash + 1);
  return std::all_of(pid.begin(), pid.end(),
                     [](char c) { return c >= '0' && c <= '9'; }) &&
         random.size() == 6 &&
         std::all_of(random.begin(), random.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c));
         });
}

// Whether the directory open on `fd` is still the one at `path`: a
// removed directory keeps no links, and a sweeper may remove one between
// its making and its locking.
bool StillThere(int fd, const std::string& path) {
  struct stat held, named;
  return ::fstat(fd, &held) == 0 && held.st_nlink > 0 &&
         ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino;
}

// This process's directory of part files, made at its first use and kept,
// locked, for the life of the process: the descriptor that holds the lock
// is never closed (close-on-exec, so a program this one runs never holds
// it).
//
// Thread-safe: under mu_.
class PartsDirectory {
 public:
  static PartsDirectory& Process() {
    // Never destroyed: the lock lasts until the process ends.
    static PartsDirectory* const parts = new PartsDirectory;
    return *parts;
  }

  std::pair<std::string, Error> Path() {
    std::lock_guard lock(mu_);
    const pid_t pid = ::getpid();
    if (fd_ >= 0 && pid_ == pid && StillThere(fd_, path_)) return {path_, {}};
    // A parent's lock, inherited through fork, or that of a removed
    // directory: neither keeps anything of this process's.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    auto [root, root_err] = getRootDir();
    if (root_err) return {"", root_err};
    const std::string pictures =
        CleanPath(root.string() + "/" + std::string(kPicturesDir));
    if (Error err = MakeDirectories(pictures)) return {"", std::move(err)};
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string path = pictures + "/" + std::string(kPartsDirPrefix) +
                         std::to_string(pid) + "-XXXXXX";
      if (::mkdtemp(path.data()) == nullptr) {
        return {"", SystemError("mkdtemp " + path, errno)};
      }
      int fd =
          ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        // Swept before it could be opened: make another.
        if (errno == ENOENT) continue;
        return {"", SystemError("open " + path, errno)};
      }
      // Blocking: a sweeper holds it only while it removes the directory.
      while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        Error err = SystemError("flock " + path, errno);
        ::close(fd);
        ::rmdir(path.c_str());
        return {"", std::move(err)};
      }
      if (!StillThere(fd, path)) {
        ::close(fd);
        continue;
      }
      pid_ = pid;
      fd_ = fd;
      path_ = std::move(path);
      return {path_, {}};
    }
    return {"", Error("no directory for part files in " + pictures)};
  }

 private:
  PartsDirectory() = default;

  std::mutex mu_;
  pid_t pid_ = 0;  // the process that made the directory
  int fd_ = -1;    // holds the lock
  std::string path_;
};

// Whether `name` is one that earlier versions gave their part files,
// beside the target: ".", a name, ".", six letters or digits, ".part".
bool IsOldPartFileName(std::string_view name) {
  constexpr std::string_view kEnd = ".part";
  constexpr size_t kRandom = 6;
  if (name.size() < 2 + 1 + kRandom + kEnd.size() || !name.starts_with('.') ||
      !name.ends_with(kEnd)) {
    return false;
  }
  std::string_view tail =
      name.substr(name.size() - kEnd.size() - kRandom - 1, kRandom + 1);
  return tail.front() == '.' &&
         std::all_of(tail.begin() + 1, tail.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c));
         });
}

void LogRemoveFailure(const std::string& path, int err) {
  platform::log::Log(SystemError("remove " + path, err).ToString());
}

// The name of a directory right below the pictures (`dir`, "42") that a
// stored path names, and of a file in it (`name`, "a.jpg"), as a store puts
// its pictures; nothing for any other path. A journal is a file like any
// other below media/: what it names is not followed anywhere else.
struct InProductDir {
  std::string dir;
  std::string name;
};
std::optional<InProductDir> ProductDirOf(std::string_view stored,
                                         bool directory) {
  const std::string base = "/" + std::string(kPicturesDir) + "/";
  if (CleanPath(stored) != stored || !stored.starts_with(base)) {
    return std::nullopt;
  }
  stored.remove_prefix(base.size());
  const size_t slash = stored.find('/');
  InProductDir found;
  found.dir = std::string(stored.substr(0, slash));
  if (slash != std::string_view::npos) {
    found.name = std::string(stored.substr(slash + 1));
  }
  const bool shaped = directory ? slash == std::string_view::npos
                                : slash != std::string_view::npos &&
                                      !found.name.empty() &&
                                      found.name.find('/') == std::string::npos;
  if (!shaped || found.dir.empty() || found.dir.starts_with('.') ||
      found.name.starts_with('.')) {
    return std::nullopt;
  }
  return found;
}

// Removes `picture` when its path still names the file the try put there;
// the product's directory is not followed when it is a symbolic link.
bool RemovePicture(const std::string& pictures,
                   const LeftTry::Picture& picture) {
  const std::optional<InProductDir> at = ProductDirOf(picture.stored, false);
  if (!at) return false;
  const std::string dir = pictures + "/" + at->dir;
  const int fd =
      ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  // Not there, or another store's: the try never put it in place, or
  // another took the path once it was free.
  if (IdentityAt(fd, at->name) == picture.identity) {
    removed = ::unlinkat(fd, at->name.c_str(), 0) == 0;
    if (!removed && errno != ENOENT) {
      LogRemoveFailure(dir + "/" + at->name, errno);
    }
  }
  ::close(fd);
  return removed;
}

// What the left try of the journal at `path` put in place and no committed
// row names goes: false when `committed` cannot tell yet, and nothing is
// touched.
bool RemoveLeftTry(const std::string& path, const std::string& pictures,
                   const CommittedPictures& committed, LeftFiles& removed) {
  const std::optional<LeftTry> left = ReadJournal(path);
  // Its process died as it began the journal: nothing was in place yet.
  if (!left) return true;
  const std::optional<std::set<std::string>> keep = committed(*left);
  if (!keep) return false;
  for (const LeftTry::Picture& picture : left->pictures) {
    if (keep->contains(picture.stored)) continue;
    if (RemovePicture(pictures, picture)) ++removed.pictures;
  }
  if (auto made = ProductDirOf(left->made_dir, true)) {
    // Kept while anything is in it: rows of its product, or another's.
    const std::string dir = pictures + "/" + made->dir;
    if (::rmdir(dir.c_str()) == 0) ++removed.directories;
  }
  return true;
}

std::vector<std::string> NamesIn(int fd) {
  std::vector<std::string> names;
  const int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (dir == nullptr) {
    if (listing >= 0) ::close(listing);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Removes the directory of part files at `path` with what is in it when
// its lock can be taken: its process has died (or, just made, has not
// locked it yet, and then makes another). Its journals first: one whose
// try `committed` cannot tell about yet stays, and with it the directory.
void RemoveIfLeft(const std::string& path, const std::string& pictures,
                  const CommittedPictures& committed, LeftFiles& removed) {
  int fd =
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // A directory gone meanwhile was another sweeper's.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !StillThere(fd, path)) {
    ::close(fd);
    return;
  }
  bool kept = false;
  for (const std::string& name : NamesIn(fd)) {
    const std::string full = path + "/" + name;
    if (IsJournalName(name)) {
      if (!RemoveLeftTry(full, pictures, committed, removed)) {
        kept = true;
        continue;
      }
    }
    // Relative to the locked directory: nothing outside it is touched.
    if (::unlinkat(fd, name.c_str(), 0) == 0) {
      if (!IsJournalName(name)) ++removed.part_files;
    } else if (errno == EISDIR) {
      // Nothing of ours; what someone put there goes with it.
      std::error_code ec;
      std::filesystem::remove_all(full, ec);
      if (ec) LogRemoveFailure(full, ec.value());
    } else if (errno != ENOENT) {
      LogRemoveFailure(full, errno);
    }
  }
  if (!kept && ::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    LogRemoveFailure(path, errno);
  }
  ::close(fd);
}

}  // namespace

std::pair<std::string, Error> ProcessPartsDirectory() {
  return PartsDirectory::Process().Path();
}

std::pair<NewFile, Error> CreateUniqueFile(
    const std::string& dir,
    const std::function<std::string(std::string_view random)>& name_for,
    int extra_flags, mode_t mode, std::string_view kind) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    NewFile file;
    file.path = dir + "/" + name_for(RandomSuffix());
    file.fd =
        ::open(file.path.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | extra_flags, mode);
    if (file.fd >= 0) return {std::move(file), {}};
    if (errno != EEXIST) return {{}, SystemError("open " + file.path, errno)};
  }
  return {{}, Error("no free " + std::string(kind) + " name in " + dir)};
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write " + path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error MakeDirectories(const std::string& dir) {
  if (IsDirectory(dir)) return {};
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string prefix = dir.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0755) != 0) {
      int err = errno;
      if (err != EEXIST) return SystemError("mkdir " + prefix, err);
      if (!IsDirectory(prefix)) return SystemError("mkdir " + prefix, ENOTDIR);
    }
    if (slash == std::string::npos) return {};
  }
}

LeftFiles RemoveLeftPartFiles(const CommittedPictures& committed) {
  namespace fs = std::filesystem;
  LeftFiles removed;
  auto [root, root_err] = getRootDir();
  if (root_err) return removed;
  const fs::path pictures = root / kPicturesDir;
  // The directories of part files first, all listed before any goes: the
  // journals in them remove product directories beside them.
  std::vector<std::string> parts_dirs;
  std::error_code ec;
  for (fs::directory_iterator it(pictures, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code stat_ec;
    if (IsPartsDirName(it->path().filename().string()) &&
        it->is_directory(stat_ec) && !it->is_symlink(stat_ec)) {
      parts_dirs.push_back(it->path().string());
    }
  }
  for (const std::string& dir : parts_dirs) {
    RemoveIfLeft(dir, pictures.string(), committed, removed);
  }

  const auto oldest_live = fs::file_time_type::clock::now() -
                           platform::crawl::DownloadOptions{}.timeout;
  // Symbolic links are not followed: nothing outside media/ is touched.
  fs::recursive_directory_iterator it(
      pictures, fs::directory_options::skip_permission_denied, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end;
       it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    std::error_code stat_ec;
    if (it.depth() == 0 && IsPartsDirName(name)) {
      it.disable_recursion_pending();
      continue;
    }
    // Earlier versions' part files, beside their targets: a live instance
    // of one may still be writing a file younger than a download may take.
    if (!IsOldPartFileName(name)) continue;
    if (!it->is_regular_file(stat_ec) || it->is_symlink(stat_ec)) continue;
    auto written = it->last_write_time(stat_ec);
    if (stat_ec || written > oldest_live) continue;
    if (::unlink(path.c_str()) != 0) {
      if (errno != ENOENT) LogRemoveFailure(path.string(), errno);
      continue;
    }
    ++removed.part_files;
  }
  return removed;
}

}  // namespace util
