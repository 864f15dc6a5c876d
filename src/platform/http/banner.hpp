#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::http {

struct BannerInfo {
  std::string port;
  size_t handler_count = 0;
  pid_t pid = 0;
  std::vector<pid_t> child_pids;
};

// The start-up banner that the parent writes once its workers run, with
// colour sequences only when `colour`.
std::string BannerText(const BannerInfo& info, bool colour);

}  // namespace platform::http
