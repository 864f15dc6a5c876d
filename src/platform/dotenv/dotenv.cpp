#include "platform/dotenv/dotenv.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "platform/text/text.hpp"

namespace platform::dotenv {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}
bool IsSpace(char c) { return IsBlank(c) || c == '\n'; }
bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_' || c == '.';
}
bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The bytes IsSpace accepts.
std::string_view Trim(std::string_view s) {
  return text::Trim(s, " \t\v\f\r\n");
}

// The longest value a file may give a key. Longer ones could not reach the
// workers anyway (the kernel passes no environment string beyond 128 KiB
// to a new program), and a few lines that each repeat the one before
// would otherwise expand to gigabytes.
constexpr size_t kMaxValueBytes = 128 * 1024;

// Replaces $NAME and ${NAME} by the value the text gave NAME earlier (or by
// nothing); "\$" stands for a literal "$". False, with `out` cut short,
// once the result grows beyond kMaxValueBytes.
bool Expand(std::string_view value,
            const std::map<std::string, std::string, std::less<>>& seen,
            std::string& out) {
  out.clear();
  out.reserve(std::min(value.size(), kMaxValueBytes));
  for (size_t i = 0; i < value.size(); ++i) {
    if (out.size() > kMaxValueBytes) return false;
    char c = value[i];
    if (c == '\\' && i + 1 < value.size() && value[i + 1] == '$') {
      out += '$';
      ++i;
      // The name after an escaped "$" stays as written.
      while (i + 1 < value.size() && IsNameChar(value[i + 1]))
        out += value[++i];
      continue;
    }
    if (c != '$') {
      out += c;
      continue;
    }
    size_t start = i + 1;
    bool braced = start < value.size() && value[start] == '{';
    if (braced) ++start;
    size_t end = start;
    while (end < value.size() && IsNameChar(value[end])) ++end;
    if (end == start ||
        (braced && (end >= value.size() || value[end] != '}'))) {
      out += c;  // not a reference: a lone "$" is kept
      continue;
    }
    if (auto it = seen.find(value.substr(start, end - start));
        it != seen.end()) {
      out += it->second;
    }
    i = braced ? end : end - 1;
  }
  return out.size() <= kMaxValueBytes;
}

// Resolves the escapes of a double-quoted value. "\$" is kept for Expand.
std::string Unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out += raw[i];
      continue;
    }
    char next = raw[++i];
    if (next == '$') {
      out += "\\$";
      continue;
    }
    // An unknown escape stands for the byte itself ("\\" and "\"" too).
    out += text::UnescapeByte(next, "nr").value_or(next);
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string text) : text_(std::move(text)) {}

  Error Run(Assignments& out) {
    while (true) {
      SkipSpaceAndComments();
      if (pos_ >= text_.size()) return {};
      std::string key;
      if (Error err = ReadKey(key)) return err;
      std::string value;
      if (Error err = ReadValue(key, value)) return err;
      seen_[key] = value;
      out.emplace_back(std::move(key), std::move(value));
    }
  }

 private:
  void SkipSpaceAndComments() {
    while (pos_ < text_.size()) {
      if (IsSpace(text_[pos_])) {
        ++pos_;
      } else if (text_[pos_] == '#') {
        size_t eol = text_.find('\n', pos_);
        pos_ = eol == std::string::npos ? text_.size() : eol;
      } else {
        return;
      }
    }
  }

  int Line() const {
    return 1 + static_cast<int>(
                   std::count(text_.begin(), text_.begin() + pos_, '\n'));
  }

  Error ReadKey(std::string& key) {
    std::string_view rest(text_);
    rest.remove_prefix(pos_);
    if (rest.starts_with("export") && rest.size() > 6 && IsBlank(rest[6])) {
      pos_ += 6;
      while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
    }
    size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != '=' && text_[pos_] != ':' &&
           text_[pos_] != '\n') {
      ++pos_;
    }
    if (pos_ >= text_.size() || text_[pos_] == '\n') {
      return Error(fmt::format("line {}: no '=' or ':' after the key", Line()));
    }
    std::string_view name =
        Trim(std::string_view(text_).substr(start, pos_ - start));
    if (name.empty()) return Error(fmt::format("line {}: empty key", Line()));
    for (char c : name) {
      if (!IsKeyChar(c)) {
        return Error(fmt::format("line {}: unexpected character '{}' in key",
                                 Line(), c));
      }
    }
    key = name;
    ++pos_;  // the separator
    return {};
  }

  Error ReadValue(const std::string& key, std::string& value) {
    size_t line_start = pos_;
    while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '"' || text_[pos_] == '\'')) {
      return ReadQuoted(key, value);
    }
    size_t eol = text_.find('\n', pos_);
    if (eol == std::string::npos) eol = text_.size();
    std::string_view line =
        std::string_view(text_).substr(line_start, eol - line_start);
    pos_ = eol;
    // From the last "#" that follows white space on, the line is a comment.
    for (size_t i = line.size(); i-- > 1;) {
      if (line[i] == '#' && IsBlank(line[i - 1])) {
        line = line.substr(0, i);
        break;
      }
    }
    if (!Expand(Trim(line), seen_, value)) return TooLong(Line(), key);
    return {};
  }

  static Error TooLong(int line, const std::string& key) {
    return Error(fmt::format("line {}: the value of {} is longer than 128 KiB",
                             line, key));
  }

  Error ReadQuoted(const std::string& key, std::string& value) {
    char quote = text_[pos_];
    int line = Line();
    size_t start = pos_ + 1;
    size_t end = start;
    while (end < text_.size() &&
           !(text_[end] == quote && text_[end - 1] != '\\'))
      ++end;
    if (end >= text_.size()) {
      return Error(
          fmt::format("line {}: unterminated quoted value of {}", line, key));
    }
    std::string_view raw = std::string_view(text_).substr(start, end - start);
    pos_ = end + 1;
    if (quote == '\'') {
      value = raw;
    } else if (!Expand(Unescape(raw), seen_, value)) {
      return TooLong(line, key);
    }
    if (value.size() > kMaxValueBytes) return TooLong(line, key);
    // Only white space or a comment may follow a quoted value on its line.
    while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
    if (pos_ < text_.size() && text_[pos_] != '\n' && text_[pos_] != '#') {
      return Error(
          fmt::format("line {}: unexpected text after the quoted value of {}",
                      Line(), key));
    }
    return {};
  }

  std::string text_;
  size_t pos_ = 0;
  std::map<std::string, std::string, std::less<>> seen_;
};

Error ReadWholeFile(const std::filesystem::path& path, std::string& text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open " + path.string(), errno);
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return SystemError("read " + path.string(), err);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);  // read-only: nothing to lose if closing fails
  return {};
}

}  // namespace

Error Parse(std::string_view text, Assignments& out) {
  std::string normalized;
  normalized.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized += text[i];
  }
  return Parser(std::move(normalized)).Run(out);
}

Error Load(const std::filesystem::path& path) {
  std::string text;
  if (Error err = ReadWholeFile(path, text)) return err;
  Assignments assignments;
  if (Error err = Parse(text, assignments)) {
    return Error("parse " + path.string(), err);
  }
  std::map<std::string, std::string> last;
  for (const auto& [key, value] : assignments) last[key] = value;
  for (const auto& [key, value] : last) {
    if (::setenv(key.c_str(), value.c_str(), /*overwrite=*/0) != 0) {
      return SystemError("setenv " + key, errno);
    }
  }
  return {};
}

}  // namespace platform::dotenv
