#include "platform/config/reader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/text/text.hpp"

namespace platform::config {
namespace {

// The system's reason for errno value `err`, starting in lower case so that
// it reads as the tail of "open <path>: ...".
std::string Reason(int err) {
  std::string text = ErrnoText(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Closes a file descriptor on every way out of ReadWholeFile.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    // Nothing was written, so a failing close loses no data.
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error ReadWholeFile(const std::filesystem::path& path, std::string& content) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return Error("open " + path.native(), Error(Reason(errno)));
  }
  std::array<char, 8192> buffer;
  for (;;) {
    ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // A directory opens fine and fails here, with "is a directory".
    if (n < 0) return Error("read " + path.native(), Error(Reason(errno)));
    if (n == 0) return Error();
    content.append(buffer.data(), static_cast<size_t>(n));
  }
}

// The parser quotes a whole number-like value back when it cannot read it
// ("'123...' is not representable in 64 bits"). That value may be a
// password written without quotes, so the quoted part is left out; the line
// and column still point at it.
std::string WithoutQuotedValue(std::string description) {
  static constexpr std::string_view kValueTails[] = {
      "' is not representable in 64 bits",
      "' could not be interpreted as a value",
      "' as a value",
  };
  for (std::string_view tail : kValueTails) {
    size_t end = description.rfind(tail);
    if (end == std::string::npos) continue;
    size_t begin = description.rfind('\'', end - 1);
    if (begin == std::string::npos) continue;
    description.replace(begin, end + 1 - begin, "the value");
  }
  return description;
}

Error Parse(const std::string& content, const std::filesystem::path& path,
            toml::table& root) {
  try {
    root = toml::parse(std::string_view(content), path.native());
  } catch (const toml::parse_error& err) {
    const toml::source_position& at = err.source().begin;
    return Error(
        "While parsing config",
        Error(fmt::format("toml: line {}, column {}: {}", at.line, at.column,
                          WithoutQuotedValue(std::string(err.description())))));
  }
  return Error();
}

// The node of `table` whose key is `name` ignoring case, or nullptr. Two
// keys that both match are an error: neither spelling has a better claim,
// and picking one could connect to the wrong server. `what` names the
// sought entry in that error, e.g. `key "mysql.port"`.
Error FindIgnoringCase(const toml::table& table, std::string_view name,
                       std::string_view what, const toml::node*& found) {
  found = nullptr;
  std::string_view found_key;
  for (const auto& [key, node] : table) {
    if (!text::EqualsIgnoringCase(key.str(), name)) continue;
    if (found != nullptr) {
      return Error(fmt::format(
          "{} is given twice, as \"{}\" and \"{}\" (names are matched "
          "ignoring case)",
          what, found_key, key.str()));
    }
    found = &node;
    found_key = key.str();
  }
  return Error();
}

std::string_view TypeName(toml::node_type type) {
  switch (type) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "text";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

// Shortest text of `value` for an error message ("1e+20", "nan", "-inf").
std::string NumberText(double value) {
  std::array<char, 64> buffer;
  auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), result.ptr);
}

// `text` in double quotes with quotes, backslashes and control bytes
// escaped, so that an error stays on one readable line.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

enum class TextNumber { kOk, kInvalid, kOutOfRange };

// Reads a whole number written as text: an optional sign, then decimal
// digits, or 0x/0X and base 16, 0o/0O or a bare leading 0 and base 8, 0b/0B
// and base 2. The empty text is 0.
TextNumber ParseWholeNumberText(std::string_view text, std::int64_t& value) {
  if (text.empty()) {
    value = 0;
    return TextNumber::kOk;
  }
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() >= 2 && text[0] == '0') {
    switch (text[1]) {
      case 'x':
      case 'X':
        base = 16;
        text.remove_prefix(2);
        break;
      case 'o':
      case 'O':
        base = 8;
        text.remove_prefix(2);
        break;
      case 'b':
      case 'B':
        base = 2;
        text.remove_prefix(2);
        break;
      default:
        base = 8;
        text.remove_prefix(1);
    }
  }
  // from_chars takes neither a sign nor a prefix, so "0x-1" and "--1" fail.
  if (text.empty()) return TextNumber::kInvalid;
  std::uint64_t magnitude = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec == std::errc::invalid_argument || end != text.data() + text.size()) {
    return TextNumber::kInvalid;
  }
  constexpr auto kMax =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (ec == std::errc::result_out_of_range ||
      magnitude > kMax + (negative ? 1 : 0)) {
    return TextNumber::kOutOfRange;
  }
  // Negate in unsigned arithmetic so that the most negative value works.
  value = static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
  return TextNumber::kOk;
}

Error ConvertText(const toml::node& node, const std::string& name,
                  std::string& value) {
  switch (node.type()) {
    case toml::node_type::string:
      value = node.as_string()->get();
      return Error();
    case toml::node_type::integer:
      value = std::to_string(node.as_integer()->get());
      return Error();
    case toml::node_type::floating_point: {
      double number = node.as_floating_point()->get();
      // The value itself stays out of the message: this key may hold a
      // password.
      if (!std::isfinite(number)) {
        return Error(name +
                     " must be text, a number or true/false, got a float "
                     "that is not a finite number");
      }
      // Plain decimal notation (10.9 -> "10.9", 1e20 ->
      // "100000000000000000000"), which every finite double fits.
      value = text::FixedDecimal(number).value_or(std::string());
      return Error();
    }
    case toml::node_type::boolean:
      value = node.as_boolean()->get() ? "1" : "0";
      return Error();
    default:
      return Error(
          fmt::format("{} must be text, a number or true/false, got {}", name,
                      TypeName(node.type())));
  }
}

Error ConvertWholeNumber(const toml::node& node, const std::string& name,
                         Kind kind, std::int64_t& value) {
  switch (node.type()) {
    case toml::node_type::integer:
      value = node.as_integer()->get();
      return Error();
    case toml::node_type::boolean:
      value = node.as_boolean()->get() ? 1 : 0;
      return Error();
    case toml::node_type::floating_point: {
      double number = node.as_floating_point()->get();
      if (!std::isfinite(number)) {
        return Error(name + " must be a whole number, got " +
                     NumberText(number));
      }
      double whole = std::trunc(number);
      // -2^63 is exact in a double; 2^63 itself is already too large.
      if (whole < -0x1p63 || whole >= 0x1p63) {
        return Error(name +
                     " must be a whole number in the 64-bit range, got " +
                     NumberText(number));
      }
      value = static_cast<std::int64_t>(whole);
      return Error();
    }
    case toml::node_type::string: {
      const std::string& text = node.as_string()->get();
      if (kind == Kind::kCount) {
        return Error(name + " must be a whole number, got text " +
                     Quoted(text));
      }
      switch (ParseWholeNumberText(text, value)) {
        case TextNumber::kOk:
          return Error();
        case TextNumber::kOutOfRange:
          return Error(name +
                       " must be a whole number in the 64-bit range, got " +
                       "text " + Quoted(text));
        case TextNumber::kInvalid:
          break;
      }
      return Error(name + " must be a whole number, got text " + Quoted(text));
    }
    default:
      return Error(fmt::format("{} must be a whole number, got {}", name,
                               TypeName(node.type())));
  }
}

using Converted = std::variant<std::monostate, std::string, std::int64_t>;

Error Convert(const toml::node& node, const Binding& binding,
              std::string_view table, Converted& out) {
  const std::string name = fmt::format("{}.{}", table, binding.key);
  if (binding.kind == Kind::kText) {
    std::string text;
    if (Error err = ConvertText(node, name, text)) return err;
    out = std::move(text);
    return Error();
  }
  std::int64_t number = 0;
  if (Error err = ConvertWholeNumber(node, name, binding.kind, number)) {
    return err;
  }
  out = number;
  return Error();
}

}  // namespace

Error ReadTable(const std::filesystem::path& path, std::string_view table,
                std::span<const Binding> bindings) {
  std::string content;
  if (Error err = ReadWholeFile(path, content)) return err;
  toml::table root;
  if (Error err = Parse(content, path, root)) return err;

  const toml::node* table_node = nullptr;
  if (Error err = FindIgnoringCase(
          root, table, fmt::format("table \"{}\"", table), table_node)) {
    return err;
  }
  if (table_node == nullptr) return Error();
  const toml::table* settings = table_node->as_table();
  if (settings == nullptr) {
    return Error(fmt::format("{} must be a table, got {}", table,
                             TypeName(table_node->type())));
  }

  // Convert everything first and assign only when all of it converted, so a
  // failed read leaves the caller's values as they were.
  std::vector<Converted> converted(bindings.size());
  for (size_t i = 0; i < bindings.size(); ++i) {
    const Binding& binding = bindings[i];
    bool wants_text = binding.kind == Kind::kText;
    if (wants_text != std::holds_alternative<std::string*>(binding.target)) {
      return Error(
          fmt::format("setting {}.{} is bound to a variable of the "
                      "wrong type",
                      table, binding.key));
    }
    const toml::node* node = nullptr;
    if (Error err = FindIgnoringCase(
            *settings, binding.key,
            fmt::format("key \"{}.{}\"", table, binding.key), node)) {
      return err;
    }
    if (node == nullptr) continue;
    if (Error err = Convert(*node, binding, table, converted[i])) return err;
  }
  for (size_t i = 0; i < bindings.size(); ++i) {
    if (auto* text = std::get_if<std::string>(&converted[i])) {
      *std::get<std::string*>(bindings[i].target) = std::move(*text);
    } else if (auto* number = std::get_if<std::int64_t>(&converted[i])) {
      *std::get<std::int64_t*>(bindings[i].target) = *number;
    }
  }
  return Error();
}

}  // namespace platform::config
