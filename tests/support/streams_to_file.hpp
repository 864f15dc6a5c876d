#pragma once

#include <filesystem>
#include <string>

namespace test_support {

// Standard output and standard error go to one file while the object lives
// (or until Text), so that the order of the lines of both shows.
class StreamsToFile {
 public:
  explicit StreamsToFile(std::filesystem::path path);
  ~StreamsToFile();
  StreamsToFile(const StreamsToFile&) = delete;
  StreamsToFile& operator=(const StreamsToFile&) = delete;

  // Gives the streams back and reads what went to the file.
  std::string Text();

 private:
  void Restore();

  std::filesystem::path path_;
  int saved_out_;
  int saved_err_;
};

}  // namespace test_support
