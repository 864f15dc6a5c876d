#include "util/part_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/log/logger.hpp"
#include "util/journal.hpp"
#include "util/parts_dir.hpp"

namespace util {

using platform::Error;
using platform::SystemError;

namespace {

// Longest file name most file systems take (NAME_MAX).
constexpr size_t kMaxNameBytes = 255;

}  // namespace

PartFile::~PartFile() {
  if (fd_ >= 0) {
    if (Error err = CloseFd()) {
      platform::log::Log("关闭文件失败: " + err.ToString());
    }
  }
  // A leftover part file could only stay if its own directory refused
  // the removal; there is nothing better to do with that failure.
  if (!path_.empty()) ::unlink(path_.c_str());
}

Error PartFile::Create(std::string_view name) {
  auto [dir, dir_err] = ProcessPartsDirectory();
  if (dir_err) return dir_err;
  // The name is cut so that the decoration still fits a file name; the
  // random part keeps such names apart. No part file's name begins with
  // ".": earlier versions' sweep removes such files by their age.
  const std::string stem(name.substr(0, kMaxNameBytes - 32));
  auto [file, err] = CreateUniqueFile(
      dir,
      [&stem](std::string_view random) {
        return stem + "." + std::string(random) + ".part";
      },
      0, 0666, "temporary");
  if (err) return err;
  fd_ = file.fd;
  path_ = std::move(file.path);
  return {};
}

Error PartFile::Write(std::string_view data) {
  return WriteAll(fd_, data, path_);
}

Error PartFile::Close() { return CloseFd(); }

Error PartFile::Place(const std::string& target, const std::string& stored,
                      PlacedPictures* placed) {
  if (placed == nullptr) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return SystemError("rename to " + target, errno);
    }
    path_.clear();
    return {};
  }
  // Taken once the file is written whole; a rename keeps all of it.
  const std::optional<FileIdentity> identity = IdentityOf(path_);
  if (!identity) return SystemError("stat " + path_, errno);
  if (Error err = placed->WillPlace(stored, *identity)) return err;
  if (Error err = RenameWithoutReplacing(target)) return err;
  path_.clear();
  placed->Placed(target, *identity);
  return {};
}

Error PartFile::CloseFd() {
  int fd = fd_;
  fd_ = -1;
  // The descriptor is gone after close even when it reports EINTR, so it
  // is never closed twice.
  if (::close(fd) != 0) return SystemError("close " + path_, errno);
  return {};
}

Error PartFile::RenameWithoutReplacing(const std::string& target) {
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(),
                  RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return SystemError("rename to " + target, errno);
  }
  if (::link(path_.c_str(), target.c_str()) != 0) {
    return SystemError("link to " + target, errno);
  }
  ::unlink(path_.c_str());  // a leftover goes with the directory
  return {};
}

}  // namespace util
