#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "util/journal.hpp"

namespace util {

// The part files of a process's downloads, and the journals of its stores'
// tries (PlacedPictures), are in one directory of its own,
// media/images/goods_library/.parts-<pid>-XXXXXX below the root
// directory, made at its first use and locked (flock) for as long as the
// process lives. A start-up sweep of any instance sharing media/ can tell
// from the lock alone whether what is in it still has a writer.

// This process's directory; made again when it was removed from under
// the process (by hand), so that downloads do not fail for the rest of
// its life. A process forked after its first use makes one of its own.
//
// Thread-safe: the first uses may come on several threads at once; they
// make one directory.
std::pair<std::string, platform::Error> ProcessPartsDirectory();

// A file of its own in `dir` (the process's directory of part files),
// made anew: named `name_for(random)`, where six random letters or digits,
// as mkstemp would choose, keep it apart from the others, and opened for
// writing with `extra_flags` (O_APPEND, say) and `mode`. Gives its
// descriptor and path; the failure when none is free names the file's
// `kind` ("no free journal name in ...").
struct NewFile {
  int fd = -1;
  std::string path;
};
std::pair<NewFile, platform::Error> CreateUniqueFile(
    const std::string& dir,
    const std::function<std::string(std::string_view random)>& name_for,
    int extra_flags, mode_t mode, std::string_view kind);

// Writes the whole of `data` to `fd`, the file at `path` (which the
// failure names): in one write(2) unless the kernel takes less.
platform::Error WriteAll(int fd, std::string_view data,
                         const std::string& path);

// mkdir -p with mode 0755 (std::filesystem would use 0777). `dir` is a
// cleaned absolute path.
platform::Error MakeDirectories(const std::string& dir);

// The stored paths of a left try's pictures that committed rows name:
// those stay. Nothing when that cannot be told now: then everything of the
// try stays for a later start to ask again.
using CommittedPictures =
    std::function<std::optional<std::set<std::string>>(const LeftTry&)>;

// What the sweep removed.
struct LeftFiles {
  int part_files = 0;
  int pictures = 0;     // that a store put in place, without their rows
  int directories = 0;  // product directories such a store made
};

// Removes every directory of part files whose lock it can take, with the
// part files in it, however young: their process has died. Before that,
// each journal in it says what a try of a store had put into a product's
// directory: of its pictures those that `committed` does not keep go (each
// only while its path still names the file the try put there), and so does
// the directory the try made, once nothing else is in it. A directory of a
// live process stays, however long a picture fetched ahead waits for its
// turn. Part files that earlier versions left beside their targets
// (".<name>.XXXXXX.part") go once their last write is older than a
// download may take (its 60-second limit): a younger one may still be
// written by an instance of such a version sharing media/. A failure to
// remove something is logged.
LeftFiles RemoveLeftPartFiles(const CommittedPictures& committed);

}  // namespace util
