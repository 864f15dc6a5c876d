#include "platform/json/decode.hpp"

#include <fmt/format.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>
#include <optional>

#include "platform/text/text.hpp"

namespace platform::json::detail {
namespace {

// Deeper than any reply of the shop, and low enough that the value tree
// (whose destruction recurses) stays shallow whatever the input. The parser
// itself keeps its own stack and fails cleanly beyond it.
constexpr std::size_t kMaxDepth = 64;

std::string_view Described(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return value.get_bool() ? "true" : "false";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "a number";
    case boost::json::kind::string:
      return "a string";
    case boost::json::kind::array:
      return "an array";
    case boost::json::kind::object:
      return "an object";
  }
  return "an unknown value";
}

bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool HoldsNothing(std::string_view text) {
  for (char c : text) {
    if (!IsJsonSpace(c)) return false;
  }
  return true;
}

Error SyntaxError(const boost::system::error_code& ec, std::size_t offset) {
  if (ec == boost::json::error::incomplete) {
    return Error("incomplete JSON: the text ends inside a value");
  }
  if (ec == boost::json::error::extra_data) {
    return Error(fmt::format(
        "extra text after the JSON value at byte {}, expected the end",
        offset));
  }
  if (ec == boost::json::error::too_deep) {
    return Error(fmt::format("JSON nested deeper than {} levels at byte {}",
                             kMaxDepth, offset));
  }
  return Error(
      fmt::format("invalid JSON at byte {}: {}", offset, ec.message()));
}

// Parses `text` as exactly one JSON value and hands it to `visit`.
template <typename Visit>
Error ParseAndVisit(std::string_view text, Visit visit) {
  if (HoldsNothing(text)) return Error("no JSON value: the text is empty");
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  // The tree lives in one arena that is dropped whole: no per-node frees.
  boost::json::monotonic_resource arena;
  boost::json::parser parser(boost::json::storage_ptr(), options);
  parser.reset(&arena);
  boost::system::error_code ec;
  const std::size_t consumed = parser.write(text.data(), text.size(), ec);
  if (ec) return SyntaxError(ec, consumed);
  const boost::json::value value = parser.release();
  return visit(value);
}

const Field* FindField(const std::vector<Field>& fields, std::string_view key) {
  for (const Field& field : fields) {
    if (text::EqualsIgnoringCase(field.key, key)) return &field;
  }
  return nullptr;
}

// Where a value stands in the decoded text, for error messages; elements
// are counted from 0. Its text is only made when an error needs it.
struct Place {
  std::optional<std::size_t> element;  // of the array that is decoded
  std::string_view key;                // of the record, as written
  std::optional<std::size_t> item;     // of the key's list

  std::string Text() const {
    std::string text;
    auto add = [&text](std::string_view part) {
      if (!text.empty()) text += ", ";
      text += part;
    };
    if (element) add(fmt::format("element {}", *element));
    if (!key.empty()) add(fmt::format("key \"{}\"", key));
    if (item) add(fmt::format("element {}", *item));
    return text;
  }
};

Error Unexpected(const Place& place, std::string_view expected,
                 const boost::json::value& got) {
  const std::string where = place.Text();
  if (where.empty()) {
    return Error(fmt::format("expected {}, got {}", expected, Described(got)));
  }
  return Error(
      fmt::format("{}: expected {}, got {}", where, expected, Described(got)));
}

Error FillText(const boost::json::value& value, std::string& text,
               const Place& place) {
  if (value.is_null()) {
    text.clear();
    return {};
  }
  if (!value.is_string()) return Unexpected(place, "a string or null", value);
  const boost::json::string& s = value.get_string();
  text.assign(s.data(), s.size());
  return {};
}

Error FillTextList(const boost::json::value& value,
                   std::vector<std::string>& list, Place place) {
  list.clear();
  if (value.is_null()) return {};
  if (!value.is_array()) return Unexpected(place, "an array or null", value);
  const boost::json::array& array = value.get_array();
  list.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) {
    const boost::json::value& element = array[i];
    if (element.is_null()) {
      list.emplace_back();
    } else if (element.is_string()) {
      list.emplace_back(element.get_string().data(),
                        element.get_string().size());
    } else {
      place.item = i;
      return Unexpected(place, "a string or null", element);
    }
  }
  return {};
}

Error FillRecord(const boost::json::object& object,
                 const std::vector<Field>& fields, void* record, Place place) {
  for (const auto& member : object) {
    const Field* field = FindField(fields, member.key());
    if (field == nullptr) continue;
    place.key = member.key();
    Error err = field->text
                    ? FillText(member.value(), *field->text(record), place)
                    : FillTextList(member.value(), *field->list(record), place);
    if (err) return err;
  }
  return {};
}

}  // namespace

Error DecodeObject(std::string_view text, const std::vector<Field>& fields,
                   void* record) {
  return ParseAndVisit(text, [&](const boost::json::value& value) -> Error {
    if (!value.is_object()) return Unexpected({}, "an object", value);
    return FillRecord(value.get_object(), fields, record, {});
  });
}

Error DecodeArray(std::string_view text, const std::vector<Field>& fields,
                  const std::function<void*()>& append_record) {
  return ParseAndVisit(text, [&](const boost::json::value& value) -> Error {
    if (!value.is_array()) return Unexpected({}, "an array", value);
    const boost::json::array& array = value.get_array();
    for (std::size_t i = 0; i < array.size(); ++i) {
      const boost::json::value& element = array[i];
      if (element.is_null()) continue;
      Place place;
      place.element = i;
      if (!element.is_object()) {
        return Unexpected(place, "an object or null", element);
      }
      if (Error err = FillRecord(element.get_object(), fields, append_record(),
                                 place)) {
        return err;
      }
    }
    return {};
  });
}

}  // namespace platform::json::detail
