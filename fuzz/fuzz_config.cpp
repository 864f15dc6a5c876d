// The settings reader on arbitrary file contents, through ReadConfig.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "dbutil/dbutil.hpp"

namespace {

// The settings file lives in memory, so the fuzzer writes nothing to disk;
// the reader opens it by its /proc name like any other file.
int SettingsFile() {
  static const int fd = [] {
    int fd = ::memfd_create("config.toml", MFD_CLOEXEC);
    if (fd < 0) fuzz::Fail("memfd_create");
    return fd;
  }();
  return fd;
}

dbutil::Config Sentinel() {
  dbutil::Config c;
  c.MySQL.Host = "sentinel-host";
  c.MySQL.Port = 7;
  c.MySQL.Password = "sentinel-password";
  c.MySQL.MaxOpenConns = 11;
  c.MySQL.ConnMaxLifetime = 13;
  return c;
}

bool Same(const dbutil::MySQLConfig& a, const dbutil::MySQLConfig& b) {
  return a.Host == b.Host && a.Port == b.Port && a.User == b.User &&
         a.Password == b.Password && a.Name == b.Name &&
         a.MaxIdleConns == b.MaxIdleConns && a.MaxOpenConns == b.MaxOpenConns &&
         a.ConnMaxLifetime == b.ConnMaxLifetime &&
         a.ConnMaxIdleTime == b.ConnMaxIdleTime;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const int fd = SettingsFile();
  if (::ftruncate(fd, 0) != 0) fuzz::Fail("ftruncate");
  size_t done = 0;
  while (done < size) {
    ssize_t n =
        ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) fuzz::Fail("pwrite");
    done += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  dbutil::Config config = Sentinel();
  platform::Error err = dbutil::ReadConfig(path, config);
  if (err && config.MySQL.MaxOpenConns == 1) {
    // The one refusal made after the table was read, of a value it read.
    fuzz::Check(err.message().starts_with("mysql.max_open_conns is 1"),
                "max_open_conns 1 refused with another error");
  } else if (err) {
    fuzz::Check(Same(config.MySQL, Sentinel().MySQL),
                "a failed read changed the settings");
  } else {
    fuzz::Check(config.MySQL.MaxOpenConns != 1, "max_open_conns 1 accepted");
    // Reading the same file into other settings gives the same values: a
    // key that is absent leaves its target alone, so start from the result.
    dbutil::Config again = config;
    fuzz::Check(
        !dbutil::ReadConfig(path, again) && Same(again.MySQL, config.MySQL),
        "a second read of the same file differs");
  }
  return 0;
}
