/*
 * Points the two standard descriptors at one file with dup2 and keeps duplicates of the old ones,
 * which Restore puts back when Text is called or, failing that, in the destructor.
 */
#include "support/streams_to_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "support/temp_dir.hpp"

namespace test_support {

StreamsToFile::StreamsToFile(std::filesystem::path path)
    : path_(std::move(path)),
      saved_out_(::dup(STDOUT_FILENO)),
      saved_err_(::dup(STDERR_FILENO)) {
  // Both streams share this one open file and its offset, so neither overwrites the other.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path_.string());
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StreamsToFile::~StreamsToFile() { Restore(); }

void StreamsToFile::Restore() {
  // Negative after the first call, so the destructor does nothing once Text has run.
  if (saved_out_ < 0) return;
  ::dup2(saved_out_, STDOUT_FILENO);
  ::dup2(saved_err_, STDERR_FILENO);
  ::close(saved_out_);
  ::close(saved_err_);
  saved_out_ = saved_err_ = -1;
}

std::string StreamsToFile::Text() {
  Restore();
  return ReadFile(path_);
}

}  // namespace test_support
