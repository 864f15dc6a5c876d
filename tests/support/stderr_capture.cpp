/*
 * Points descriptor 2 itself at a file, so writes that bypass the C++ streams are caught too.
 */
#include "support/stderr_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "support/log_lines.hpp"

namespace test_support {

StderrCapture::StderrCapture() : saved_(::dup(STDERR_FILENO)) {
  int file =
      ::open((dir_.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
}

void StderrCapture::Restore() {
  if (saved_ < 0) return;
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  // Makes a repeated call harmless: Lines() restores, then the destructor does again.
  saved_ = -1;
}

std::vector<std::string> StderrCapture::Lines() {
  Restore();
  return LogLines(ReadFile(dir_.path() / "err"));
}

}  // namespace test_support
