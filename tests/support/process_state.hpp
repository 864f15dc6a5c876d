#pragma once

// Guards for the process-wide settings that tests change. Each puts the
// setting back as it found it on every way out: an ASSERT that returns early
// must not leave the settings of one test to the tests that run after it in
// the same process.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// Makes the test process a child subreaper, as systemd and container inits
// are, for as long as the object lives: orphans are adopted by it, not by
// pid 1.
class Subreaper {
 public:
  Subreaper() {
    int was = 0;
    EXPECT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &was), 0);
    was_ = was != 0;
    ok_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, was_ ? 1 : 0); }
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;

  // Whether the process became a subreaper.
  bool ok() const { return ok_; }

 private:
  bool was_ = false;
  bool ok_ = false;
};

// Keeps the open-files limits the process had when the object was made and
// restores them when it goes (or earlier, with Restore()).
class SavedFilesLimit {
 public:
  SavedFilesLimit() { ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0; }
  ~SavedFilesLimit() { Restore(); }
  SavedFilesLimit(const SavedFilesLimit&) = delete;
  SavedFilesLimit& operator=(const SavedFilesLimit&) = delete;

  // Whether the limits could be read (nothing is restored otherwise).
  bool ok() const { return ok_; }
  const rlimit& saved() const { return saved_; }

  // Sets the soft limit to `soft`, the hard one unchanged.
  bool SetSoft(rlim_t soft) const {
    rlimit changed = saved_;
    changed.rlim_cur = soft;
    return ::setrlimit(RLIMIT_NOFILE, &changed) == 0;
  }
  void Restore() const {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Sets environment variable `name` to `value` (nothing: unsets it) for as
// long as the object lives, and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)) {
    if (const char* was = std::getenv(name_.c_str())) saved_ = was;
    Set(value);
  }
  ~ScopedEnv() { Set(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> saved_;
};

// Every proxy variable that libcurl would read set to `proxy`, and no
// exceptions to it, for as long as the result lives.
inline std::vector<std::unique_ptr<ScopedEnv>> ProxyEverywhere(
    const std::string& proxy) {
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy",
                           "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.push_back(std::make_unique<ScopedEnv>(name, proxy));
  }
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    env.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
  return env;
}

}  // namespace test_support
