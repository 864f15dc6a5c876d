/*
 * Turns the records of a store's journal into lines of text and back, and takes the file
 * identities those records carry. The record functions only build strings; putting them in a file
 * is left to the caller. On the way back, ReadJournal cuts the file into lines, Fields cuts a line
 * at its spaces, and the first line goes to ReadStoreRecord, the later ones to ReadRecord. Writer
 * and reader agree only through the leading word and the order and number of fields, so a change
 * to one record must be made on both sides. No state is kept between calls.
 */
#include "util/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <utility>

namespace util {
namespace {

constexpr std::string_view kJournalPrefix = "try-";
constexpr std::string_view kJournalEnd = ".journal";

// Texts go into a journal as hex: a file name or a source key may hold any
// byte, a space or a line feed too.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Unsigned, because a byte from 0x80 up would be negative in a signed char and its shift would
  // index before kDigits; 0xc3 gives "c3".
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xf];
  }
  return hex;
}

// Undoes Hex pair by pair; an odd length, as a cut text may have, is refused before any pair is
// read.
std::optional<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    auto [end, ec] =
        std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    // Both digits must be used: "4g" parses as 4 but stops at the "g", so it is refused.
    if (ec != std::errc() || end != hex.data() + i + 2) return std::nullopt;
    bytes += static_cast<char>(value);
  }
  return bytes;
}

// Takes the whole text or nothing: a sign, trailing characters or a value beyond 64 bits gives
// nullopt.
std::optional<std::uint64_t> Number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// An empty text inside a record keeps its place: "store  6b 7 9" gives five fields, the second
// empty. A space at the very end adds no field. The views point into `line`, whose buffer must
// outlive them.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const size_t space = line.find(' ');
    fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return fields;
}

std::optional<StoreTry> ReadStoreRecord(
    const std::vector<std::string_view>& f) {
  if (f.size() != 5 || f[0] != "store") return std::nullopt;
  auto database = FromHex(f[1]);
  auto key = FromHex(f[2]);
  auto product = Number(f[3]);
  auto connection = Number(f[4]);
  if (!database || !key || !product || !connection) return std::nullopt;
  return StoreTry{*database, *key, *product, *connection};
}

// Adds what one record after the first says to `left`; a record that
// cannot be read adds nothing.
void ReadRecord(const std::vector<std::string_view>& f, LeftTry& left) {
  // A later directory record replaces an earlier one.
  if (f.size() == 2 && f[0] == "dir") {
    if (auto dir = FromHex(f[1])) left.made_dir = *dir;
    return;
  }
  if (f.size() != 5 || f[0] != "file") return;
  auto device = Number(f[1]);
  auto inode = Number(f[2]);
  auto written = Number(f[3]);
  auto stored = FromHex(f[4]);
  if (!device || !inode || !written || !stored) return;
  left.pictures.push_back(
      {*stored, {*device, *inode, static_cast<std::int64_t>(*written)}});
}

}  // namespace

// On failure errno is still that of fstatat, and PartFile::Place reports it; nothing that may
// change it should come before the return.
std::optional<FileIdentity> IdentityAt(int dir_fd, const std::string& name) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return FileIdentity{
      static_cast<std::uint64_t>(st.st_dev),
      static_cast<std::uint64_t>(st.st_ino),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
          st.st_mtim.tv_nsec};
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  return IdentityAt(AT_FDCWD, path);
}

std::string StoreRecord(const StoreTry& s) {
  return "store " + Hex(s.database) + " " + Hex(s.source_key) + " " +
         std::to_string(s.product_id) + " " + std::to_string(s.connection_id) +
         "\n";
}

std::string DirectoryRecord(std::string_view stored_dir) {
  return "dir " + Hex(stored_dir) + "\n";
}

std::string PictureRecord(std::string_view stored, FileIdentity identity) {
  return "file " + std::to_string(identity.device) + " " +
         std::to_string(identity.inode) + " " +
         std::to_string(identity.written_ns) + " " + Hex(stored) + "\n";
}

std::string JournalName(std::string_view random) {
  return std::string(kJournalPrefix) + std::string(random) +
         std::string(kJournalEnd);
}

bool IsJournalName(std::string_view name) {
  if (!name.starts_with(kJournalPrefix) || !name.ends_with(kJournalEnd)) {
    return false;
  }
  name.remove_prefix(kJournalPrefix.size());
  name.remove_suffix(kJournalEnd.size());
  // The cast keeps isalnum defined for bytes from 0x80 up, which may be negative as char.
  return name.size() == 6 && std::all_of(name.begin(), name.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c));
         });
}

std::optional<LeftTry> ReadJournal(const std::string& path) {
  // A real journal holds a record or two per picture of one product; more
  // than this is none of ours, and what lies past it stays where it is.
  constexpr std::size_t kMaxJournalBytes = 1 << 20;
  std::ifstream in(path, std::ios::binary);
  std::string content(kMaxJournalBytes, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  // Cut to what was really read; a file that cannot be opened leaves nothing, and so ends as
  // nullopt.
  content.resize(static_cast<std::size_t>(in.gcount()));
  std::optional<LeftTry> left;
  size_t start = 0;
  // Only text closed by a line feed counts as a record, so a last line cut short is never parsed,
  // even if its fields would still read as valid.
  for (size_t end; (end = content.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::vector<std::string_view> fields =
        Fields(std::string_view(content).substr(start, end - start));
    if (!left) {
      std::optional<StoreTry> store = ReadStoreRecord(fields);
      if (!store) return std::nullopt;
      left.emplace().store = std::move(*store);
      continue;
    }
    ReadRecord(fields, *left);
  }
  return left;
}

}  // namespace util
