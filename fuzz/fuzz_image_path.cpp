// Picture names and the paths they are stored under: GetImageNameFromURL,
// CleanPath and IsBelow as SaveImageFromURL combines them. Nothing is
// downloaded or written; the check is that a path the combination accepts
// never leaves the root directory.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"
#include "util/image.hpp"
#include "util/path.hpp"

namespace {

std::vector<std::string_view> Elements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// How the kernel resolves a rooted path when no element is a symbolic
// link: the directory it ends in, as its elements from "/".
std::vector<std::string> Resolve(std::string_view path) {
  std::vector<std::string> dirs;
  for (std::string_view e : Elements(path)) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!dirs.empty()) dirs.pop_back();
    } else {
      dirs.emplace_back(e);
    }
  }
  return dirs;
}

// The cleaned form's promises: no empty or "." element, ".." only at the
// front of a relative path, no trailing slash.
void CheckClean(std::string_view raw, const std::string& clean) {
  fuzz::Check(!clean.empty(), "CleanPath gave an empty path");
  fuzz::Check(util::CleanPath(clean) == clean, "CleanPath is not idempotent");
  fuzz::Check(clean.starts_with('/') == raw.starts_with('/'),
              "CleanPath changed whether the path is rooted");
  if (clean == "/" || clean == ".") return;
  std::string_view rest = clean;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  bool leading = !clean.starts_with('/');
  for (std::string_view e : Elements(rest)) {
    fuzz::Check(!e.empty() && e != ".", "empty or '.' element in clean path");
    if (e == "..") {
      fuzz::Check(leading, "'..' after a name in a clean path");
    } else {
      leading = false;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  FuzzedDataProvider in(data, size);
  static const std::string_view kRoots[] = {"/", "/srv/catalog",
                                            "/home/u/catalog-import"};
  const std::string_view root = in.PickValueInArray(kRoots);
  const std::string dir = in.ConsumeRandomLengthString(256);
  const std::string url = in.ConsumeRemainingBytesAsString();

  const std::string name = util::GetImageNameFromURL(url);
  fuzz::Check(name.find('/') == std::string::npos, "a name holds a slash");
  fuzz::Check(url.ends_with(name), "the name is not the address's end");

  CheckClean(dir, util::CleanPath(dir));
  CheckClean(url, util::CleanPath(url));

  // SaveImageFromURL's checks and path forming, in its order.
  if (dir.starts_with("http")) return 0;
  if (name.empty() || name.starts_with('.') ||
      name.find('\0') != std::string::npos) {
    return 0;  // "." and ".." included: every hidden name is refused
  }
  const std::string root_text = util::CleanPath(root);
  const std::string stored =
      util::CleanPath(dir.empty() ? name : dir + "/" + name);
  const std::string full = util::CleanPath(root_text + "/" + stored);
  CheckClean(stored, stored);
  if (dir.find('\0') != std::string::npos || !util::IsBelow(root_text, full)) {
    return 0;
  }

  // Accepted: the file lands strictly below the root, and its name is the
  // cleaned path's last element, which SaveImageFromURL cuts off to find
  // the directory. A directory that begins with "/" is taken from the
  // root, so its ".." stop there; any other climbs from the root.
  const std::vector<std::string> root_dirs = Resolve(root_text);
  const std::string joined = dir + "/" + name;
  std::vector<std::string> target;
  if (dir.starts_with('/')) {
    target = root_dirs;
    for (std::string& e : Resolve(joined)) target.push_back(std::move(e));
  } else {
    target = Resolve(root_text + "/" + joined);
  }
  fuzz::Check(target.size() > root_dirs.size(), "the file is not below root");
  for (size_t i = 0; i < root_dirs.size(); ++i) {
    fuzz::Check(target[i] == root_dirs[i], "the file left the root");
  }
  fuzz::Check(!target.empty() && target.back() == name,
              "the file's name is not the picture's name");
  fuzz::Check(full.size() > name.size() && full.ends_with("/" + name),
              "the cleaned path does not end in the name");
  std::string expected = "/";
  for (size_t i = 0; i < target.size(); ++i) {
    if (i > 0) expected += '/';
    expected += target[i];
  }
  fuzz::Check(full == expected, "the cleaned path differs from resolution");
  return 0;
}
