#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace test_support {

// Standard error redirected into a file while it lives (or until Restore);
// Lines() gives what was written, without the logger's date and time.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture() { Restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  void Restore();
  std::vector<std::string> Lines();

 private:
  TempDir dir_;
  int saved_;
};

}  // namespace test_support
