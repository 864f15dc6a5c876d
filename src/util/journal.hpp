#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// The journal of one try of a product's store (PlacedPictures writes it):
// a file in its process's directory of part files, "try-XXXXXX.journal",
// of whole lines, each one record. The first says whose try it is; each
// later one, a directory the try is about to make or a picture it is about
// to put in place. Texts go in as hex: a file name or a source key may
// hold any byte, a space or a line feed too.

// Which file a path names: its device and inode, and when it was last
// written, to the nanosecond (a file system gives the inode of a removed
// file to the next one made, which the time of its writing tells apart). A
// store removes a path only while it still names the file that the store
// put there.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t written_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file that `path` names itself (a symbolic link is
// not followed); nothing when there is none.
std::optional<FileIdentity> IdentityOf(const std::string& path);
// The same for `name` in the directory open on `dir_fd`.
std::optional<FileIdentity> IdentityAt(int dir_fd, const std::string& name);

// Whose pictures a journal lists: one try of a product's store.
struct StoreTry {
  std::string database;
  std::string source_key;
  std::uint64_t product_id = 0;
  // The server's id of the connection that held the product's lock and
  // its transaction.
  std::uint64_t connection_id = 0;
};

// The records, each a line.
std::string StoreRecord(const StoreTry& store);
std::string DirectoryRecord(std::string_view stored_dir);
std::string PictureRecord(std::string_view stored, FileIdentity identity);

// The name of a journal, `random` (six letters or digits) keeping it apart
// from the others; and whether `name` is one.
std::string JournalName(std::string_view random);
bool IsJournalName(std::string_view name);

// What a journal that its process left says: whose try it was, the
// pictures it put in place (or was about to), and the directory it made
// (or was about to), by their stored paths.
struct LeftTry {
  StoreTry store;
  struct Picture {
    std::string stored;
    FileIdentity identity;
  };
  std::vector<Picture> pictures;
  std::string made_dir;
};

// The journal at `path`; nothing when it does not even say whose it is (a
// process that died while it began one had put nothing in place yet). A
// record cut short by the end of the process is left out.
std::optional<LeftTry> ReadJournal(const std::string& path);

}  // namespace util
