#include "util/image.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "platform/crawl/back_office.hpp"
#include "platform/log/logger.hpp"
#include "util/path.hpp"

namespace util {
namespace {

using platform::Error;
using platform::SystemError;

using Result = std::pair<std::string, Error>;

// Longest file name most file systems take (NAME_MAX).
constexpr size_t kMaxNameBytes = 255;

Result Fail(Error err) { return {"", std::move(err)}; }

struct RootDir {
  std::filesystem::path path;
  Error error;
};

RootDir FindRootDir() {
  std::string buffer(256, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return {{}, SystemError("getcwd", errno)};
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(std::strlen(buffer.c_str()));
  // Older C libraries mark a directory outside the process's root this way
  // instead of failing.
  if (!buffer.starts_with('/')) {
    return {{}, Error("getcwd: not an absolute path")};
  }
  return {std::filesystem::path(buffer), {}};
}

// A name that names a file inside a directory, not the directory itself,
// its parent or a deeper path; a NUL byte would cut the name short. Hidden
// names are refused too: a web server that serves media/ reads some of
// them as its own settings (.htaccess, .user.ini), and the start-up sweep
// removes hidden names of part files and of their directories.
Error CheckFileName(std::string_view name) {
  if (name.empty()) return Error("the picture address names no file");
  if (name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) !=
          std::string_view::npos) {
    return Error("not a file name within the directory");
  }
  if (name.starts_with('.')) {
    return Error("a name beginning with \".\" would be a hidden file");
  }
  return {};
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0755 (std::filesystem would use 0777). `dir` is a
// cleaned absolute path.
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

std::string RandomSuffix() {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random(std::random_device{}());
  std::uniform_int_distribution<size_t> pick(0, kLetters.size() - 1);
  std::string suffix(6, ' ');
  for (char& c : suffix) c = kLetters[pick(random)];
  return suffix;
}

// Where this process's part files go, below the root directory: one
// directory of its own, which it holds an flock on for as long as it
// lives. A start-up sweep of any instance sharing media/ can tell from the
// lock alone whether the files in it still have a writer, however long a
// file fetched ahead waits for its turn, and removes those of a process
// that died however young they are.
constexpr std::string_view kPicturesDir = "media/images/goods_library";
constexpr std::string_view kPartsDirPrefix = ".parts-";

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

// This process's directory of part files, made at its first download and
// kept, locked, for the life of the process: the descriptor that holds the
// lock is never closed (close-on-exec, so a program this one runs never
// holds it). A process forked after its first download makes one of its
// own. Made again when it was removed from under the process (by hand),
// so that downloads do not fail for the rest of its life.
//
// Thread-safe: the first downloads may come on several threads at once;
// they make one directory, under mu_.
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

// A picture's body on its way to disk: a part file in this process's
// directory of part files, "<name>.XXXXXX.part", that takes the target's
// name only when the download is complete, so that readers never see half
// a picture and a failed download keeps the older file. Dropped without
// Commit, it is closed and removed.
//
// Not thread-safe: one per download.
class PartFile {
 public:
  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  ~PartFile() {
    if (fd_ >= 0) {
      if (Error err = CloseFd()) {
        platform::log::Log("关闭文件失败: " + err.ToString());
      }
    }
    // A leftover part file could only stay if its own directory refused
    // the removal; there is nothing better to do with that failure.
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Error Create(std::string_view name) {
    auto [dir, dir_err] = PartsDirectory::Process().Path();
    if (dir_err) return dir_err;
    // The name is cut so that the decoration still fits a file name; the
    // random part keeps such names apart. No part file's name begins with
    // ".": earlier versions' sweep removes such files by their age.
    std::string_view stem = name.substr(0, kMaxNameBytes - 32);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string path =
          dir + "/" + std::string(stem) + "." + RandomSuffix() + ".part";
      int fd =
          ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(path);
        return {};
      }
      if (errno != EEXIST) return SystemError("open " + path, errno);
    }
    return Error("no free temporary name in " + dir);
  }

  Error Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return SystemError("write " + path_, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Closes the file, checked: a failed close may mean lost data, so such a
  // file never takes the target's name.
  Error Close() { return CloseFd(); }

  // Gives the closed file the name `target`, replacing what was there.
  Error Commit(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return SystemError("rename to " + target, errno);
    }
    path_.clear();
    return {};
  }

 private:
  Error CloseFd() {
    int fd = fd_;
    fd_ = -1;
    // The descriptor is gone after close even when it reports EINTR, so it
    // is never closed twice.
    if (::close(fd) != 0) return SystemError("close " + path_, errno);
    return {};
  }

  int fd_ = -1;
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

// Removes the directory of part files at `path` with what is in it when
// its lock can be taken: its process has died (or, just made, has not
// locked it yet, and then makes another). Returns how many files it
// removed.
int RemoveIfLeft(const std::string& path) {
  int fd =
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  int removed = 0;
  // A directory gone meanwhile was another sweeper's.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && StillThere(fd, path)) {
    const int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (dir == nullptr && listing >= 0) ::close(listing);
    if (dir != nullptr) {
      while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string full = path + "/" + std::string(name);
        // Relative to the locked directory: nothing outside it is touched.
        if (::unlinkat(fd, entry->d_name, 0) == 0) {
          ++removed;
        } else if (errno == EISDIR) {
          // Nothing of ours; what someone put there goes with it.
          std::error_code ec;
          std::filesystem::remove_all(full, ec);
          if (ec) LogRemoveFailure(full, ec.value());
        } else if (errno != ENOENT) {
          LogRemoveFailure(full, errno);
        }
      }
      ::closedir(dir);
    }
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
      LogRemoveFailure(path, errno);
    }
  }
  ::close(fd);
  return removed;
}

Error DownloadError(const platform::crawl::DownloadResult& result) {
  using platform::crawl::DownloadStep;
  switch (result.failed) {
    case DownloadStep::kDone:
      return {};
    case DownloadStep::kRequest:
      return Error("创建 HTTP 请求失败", result.error);
    case DownloadStep::kResponse:
      return Error("HTTP 请求失败", result.error);
    case DownloadStep::kStatus:
      return Error(fmt::format("HTTP 状态码错误: {}", result.status));
    case DownloadStep::kBody:
      return Error("复制内容失败", result.error);
  }
  return Error("HTTP 请求失败");
}

platform::crawl::DownloadOptions ServiceOptions() {
  platform::crawl::DownloadOptions options;
  // Set when the back office's certificate comes from a CA of its own (the
  // test fixture and the demo): an https redirect of a picture then
  // verifies against it.
  if (const char* ca_file = std::getenv("SHOP_CA_FILE")) {
    options.ca_file = ca_file;
  }
  // Picture addresses come from whoever edits goods in the shop: they go
  // where the crawl's requests may go, and no further.
  options.addresses = platform::crawl::BackOfficeAddressPolicy();
  return options;
}

}  // namespace

std::string GetImageNameFromURL(std::string_view url) {
  size_t slash = url.rfind('/');
  if (slash == std::string_view::npos) return std::string(url);
  return std::string(url.substr(slash + 1));
}

std::pair<std::filesystem::path, Error> getRootDir() {
  // A function-local static is initialised exactly once, also when the
  // first calls arrive together, and keeps a failure as well.
  static const RootDir root = FindRootDir();
  return {root.path, root.error};
}

std::pair<std::string, Error> SaveImageFromURL(std::string_view url,
                                               std::string_view dir) {
  return internal::SaveImageFromURL(url, dir, GetImageNameFromURL(url),
                                    ServiceOptions());
}

std::pair<std::string, Error> SaveImageFromURL(std::string_view url,
                                               std::string_view dir,
                                               std::string_view file_name,
                                               platform::log::Lines* lines) {
  return internal::SaveImageFromURL(url, dir, file_name, ServiceOptions(),
                                    lines);
}

int RemoveLeftPartFiles() {
  namespace fs = std::filesystem;
  auto [root, root_err] = getRootDir();
  if (root_err) return 0;
  const fs::path pictures = root / kPicturesDir;
  const auto oldest_live = fs::file_time_type::clock::now() -
                           platform::crawl::DownloadOptions{}.timeout;
  std::error_code ec;
  // Symbolic links are not followed: nothing outside media/ is touched.
  fs::recursive_directory_iterator it(
      pictures, fs::directory_options::skip_permission_denied, ec);
  int removed = 0;
  for (fs::recursive_directory_iterator end; !ec && it != end;
       it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    std::error_code stat_ec;
    if (it.depth() == 0 && IsPartsDirName(name)) {
      it.disable_recursion_pending();
      if (it->is_directory(stat_ec) && !it->is_symlink(stat_ec)) {
        removed += RemoveIfLeft(path.string());
      }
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
    ++removed;
  }
  return removed;
}

std::string NumberedImageName(std::string_view name, int n) {
  size_t stem_start = name.find_first_not_of('.');
  size_t dot = name.rfind('.');
  std::string counter = "-" + std::to_string(n);
  if (stem_start == std::string_view::npos || dot == std::string_view::npos ||
      dot < stem_start) {
    return std::string(name) + counter;
  }
  return std::string(name.substr(0, dot)) + counter +
         std::string(name.substr(dot));
}

struct FetchedImage::Impl {
  PartFile part;
  bool ready = false;  // the part file was made and the download ran
  platform::crawl::DownloadResult result;
  Error close_error;
};

FetchedImage::FetchedImage() = default;
FetchedImage::~FetchedImage() = default;
FetchedImage::FetchedImage(FetchedImage&&) noexcept = default;
FetchedImage& FetchedImage::operator=(FetchedImage&&) noexcept = default;

int FetchedImage::status() const {
  return impl_ && impl_->ready ? impl_->result.status : 0;
}

std::string_view FetchedImage::retry_after() const {
  return impl_ && impl_->ready ? std::string_view(impl_->result.retry_after)
                               : std::string_view();
}

namespace {

// SaveImageFromURL, the download taken from `fetched` when it is ready.
std::pair<std::string, Error> SaveImage(
    std::string_view url, std::string_view dir, std::string_view file_name,
    const platform::crawl::DownloadOptions& options,
    FetchedImage::Impl* fetched, platform::log::Lines* lines) {
  // The caller's lines, when it holds them, else the process log.
  auto log = [lines](const std::string& message) {
    if (lines != nullptr) {
      lines->Log(message);
    } else {
      platform::log::Log(message);
    }
  };
  if (dir.starts_with("http")) return Fail(Error("保存路径有误"));
  auto [root, root_err] = getRootDir();
  if (root_err) return Fail(Error("获取项目根目录失败", root_err));
  if (Error err = CheckFileName(file_name)) {
    return Fail(Error("创建文件失败", std::move(err)));
  }
  // The stored path may climb above the media directory with "..", but
  // the file must never land outside the working directory.
  std::string root_text = CleanPath(root.string());
  std::string stored = CleanPath(JoinPath(dir, file_name));
  std::string full = CleanPath(root_text + "/" + stored);
  if (dir.find('\0') != std::string_view::npos || !IsBelow(root_text, full)) {
    return Fail(Error("保存路径有误"));
  }
  // The name is the last element of the cleaned path: what is before it is
  // the directory.
  std::string parent = full.substr(0, full.size() - file_name.size() - 1);
  if (parent.empty()) parent = "/";
  if (Error err = MakeDirectories(parent)) {
    return Fail(Error("创建 media 目录失败", std::move(err)));
  }
  if (fetched != nullptr && fetched->ready) {
    if (Error err = DownloadError(fetched->result)) return Fail(std::move(err));
    if (fetched->close_error) {
      log("关闭文件失败: " + fetched->close_error.ToString());
      return Fail(Error("复制内容失败", fetched->close_error));
    }
    if (Error err = fetched->part.Commit(full)) {
      return Fail(Error("创建文件失败", std::move(err)));
    }
    return {stored, {}};
  }
  PartFile part;
  if (Error err = part.Create(file_name)) {
    return Fail(Error("创建文件失败", std::move(err)));
  }
  platform::crawl::DownloadResult result = platform::crawl::Download(
      url, options,
      [&part](std::string_view chunk) { return part.Write(chunk); });
  if (Error err = DownloadError(result)) return Fail(std::move(err));
  if (Error err = part.Close()) {
    log("关闭文件失败: " + err.ToString());
    return Fail(Error("复制内容失败", std::move(err)));
  }
  if (Error err = part.Commit(full)) {
    return Fail(Error("创建文件失败", std::move(err)));
  }
  return {stored, {}};
}

}  // namespace

FetchedImage FetchImage(std::string_view url) {
  FetchedImage fetched;
  fetched.impl_ = std::make_unique<FetchedImage::Impl>();
  FetchedImage::Impl& f = *fetched.impl_;
  if (CheckFileName(GetImageNameFromURL(url))) return fetched;
  // Failing here, the picture is downloaded at its turn, and fails there
  // as SaveImageFromURL does.
  if (f.part.Create("ahead")) return fetched;
  f.ready = true;
  f.result = platform::crawl::Download(
      url, ServiceOptions(),
      [&f](std::string_view chunk) { return f.part.Write(chunk); });
  if (!DownloadError(f.result)) f.close_error = f.part.Close();
  return fetched;
}

std::pair<std::string, Error> PlaceImage(FetchedImage fetched,
                                         std::string_view url,
                                         std::string_view dir,
                                         std::string_view file_name,
                                         platform::log::Lines* lines) {
  return SaveImage(url, dir, file_name, ServiceOptions(), fetched.impl_.get(),
                   lines);
}

namespace internal {

std::pair<std::string, Error> SaveImageFromURL(
    std::string_view url, std::string_view dir, std::string_view file_name,
    const platform::crawl::DownloadOptions& options,
    platform::log::Lines* lines) {
  return SaveImage(url, dir, file_name, options, nullptr, lines);
}

}  // namespace internal
}  // namespace util
