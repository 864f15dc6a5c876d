#include "platform/json/decode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <cstdint>
#include <map>
#include <optional>

#include "platform/text/text.hpp"

namespace platform::json::detail {
namespace {

// Deeper than any reply of the shop. The parser keeps its own stack and
// fails cleanly beyond it.
constexpr std::size_t kMaxDepth = 64;

// What a value is, as far as the messages go.
enum class Kind { kNull, kTrue, kFalse, kNumber, kString, kArray, kObject };

std::string_view Described(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kTrue:
      return "true";
    case Kind::kFalse:
      return "false";
    case Kind::kNumber:
      return "a number";
    case Kind::kString:
      return "a string";
    case Kind::kArray:
      return "an array";
    case Kind::kObject:
      return "an object";
  }
  return "an unknown value";
}

bool IsContainer(Kind kind) {
  return kind == Kind::kArray || kind == Kind::kObject;
}

bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool HoldsNothing(std::string_view text) {
  return std::all_of(text.begin(), text.end(), IsJsonSpace);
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
  std::string key;                     // of the record, as written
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

Error Unexpected(const Place& place, std::string_view expected, Kind got) {
  const std::string where = place.Text();
  if (where.empty()) {
    return Error(fmt::format("expected {}, got {}", expected, Described(got)));
  }
  return Error(
      fmt::format("{}: expected {}, got {}", where, expected, Described(got)));
}

// Appends `piece` to a text that `limit` bounds; `full` is set once the
// text has been cut, and later pieces are dropped. The piece goes in
// slices of at most the limit, so that compacting never holds much more
// than the limit, however long the piece. The parser hands over whole
// strings as valid UTF-8, so a cut at the start of a character leaves
// valid UTF-8.
void AppendLimited(std::string& text, std::string_view piece,
                   const TextLimit& limit, bool& full) {
  while (!full && !piece.empty()) {
    const std::size_t take = std::min(piece.size(), limit.max_bytes);
    text.append(piece.substr(0, take));
    piece.remove_prefix(take);
    if (text.size() <= limit.max_bytes) continue;
    if (limit.compact) limit.compact(text);
    if (text.size() > limit.max_bytes) {
      std::size_t keep = limit.max_bytes;
      while (keep > 0 && text::IsUtf8Continuation(text[keep])) --keep;
      text.resize(keep);
      full = true;
    }
  }
}

// Fills records from the parser's events as they come, so that no tree of
// the document is ever built: a value that no field takes costs nothing,
// and a field costs what its limit lets it keep.
//
// Type errors are told as if the whole text were parsed into a tree first
// and then read: the parser goes on to the end, so a syntax error anywhere
// wins; of a key written twice the later value counts, at the place of the
// first; and the first member, in that order, of the first record with a
// value of the wrong type names the error. After that record everything is
// ignored.
class RecordHandler {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  // Decodes one record into `record` or, when `append_record` is given, an
  // array of records, each into the record that it returns.
  RecordHandler(const std::vector<Field>& fields, void* record,
                const std::function<void*()>* append_record)
      : fields_(fields), record_(record), append_record_(append_record) {
    for (const Field& field : fields_) {
      longest_key_ = std::max(longest_key_, field.key.size());
    }
  }

  const Error& mismatch() const { return final_; }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code&) {
    Begin(Kind::kObject);
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    End();
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    Begin(Kind::kArray);
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    if (!final_ && !frames_.empty() && frames_.back() == Frame::kList) {
      if (field_->drop_empty && list_->empty() && list_had_element_) {
        list_->emplace_back();
      }
    }
    End();
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t,
                   boost::system::error_code&) {
    AddKey(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t,
              boost::system::error_code&) {
    AddKey(s);
    if (!final_ && InRecord()) {
      field_ = key_too_long_ ? nullptr : FindField(fields_, key_);
      if (field_ != nullptr) {
        place_.key = key_;
        StartMember();
      }
    }
    key_.clear();
    key_too_long_ = false;
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t,
                      boost::system::error_code&) {
    BeginString();
    AddText(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t,
                 boost::system::error_code&) {
    BeginString();
    AddText(s);
    if (dropping_empty_ && text_ != nullptr && text_->empty()) {
      list_->pop_back();
    }
    string_open_ = false;
    dropping_empty_ = false;
    text_ = nullptr;
    watcher_ = nullptr;
    return true;
  }

  bool on_number_part(boost::json::string_view, boost::system::error_code&) {
    return true;
  }
  bool on_int64(std::int64_t, boost::json::string_view,
                boost::system::error_code&) {
    Begin(Kind::kNumber);
    return true;
  }
  bool on_uint64(std::uint64_t, boost::json::string_view,
                 boost::system::error_code&) {
    Begin(Kind::kNumber);
    return true;
  }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) {
    Begin(Kind::kNumber);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    Begin(b ? Kind::kTrue : Kind::kFalse);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    Begin(Kind::kNull);
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) {
    return true;
  }
  bool on_comment(boost::json::string_view, boost::system::error_code&) {
    return true;
  }

 private:
  // The open containers, innermost last.
  enum class Frame {
    kTopArray,  // the array of records
    kRecord,    // a record's object
    kList,      // a list field's array
    kSkipped,   // a value no field takes, or inside one
  };

  bool InRecord() const {
    return !frames_.empty() && frames_.back() == Frame::kRecord;
  }

  // A member that a field takes: a key seen again in this record has its
  // value's error forgotten, as the later value replaces the earlier one.
  void StartMember() {
    auto [it, added] = member_index_.try_emplace(key_, members_.size());
    if (added) members_.emplace_back();
    member_ = it->second;
    members_[member_] = Error();
  }

  void AddKey(std::string_view s) {
    if (final_ || !InRecord() || key_too_long_) return;
    // No longer key can match a field: it is not kept.
    if (key_.size() + s.size() > longest_key_) {
      key_too_long_ = true;
      key_.clear();
      return;
    }
    key_.append(s);
  }

  void AddText(std::string_view s) {
    if (final_ || text_ == nullptr) return;
    if (watcher_ != nullptr) watcher_->Add(s);
    if (!text_limited_) {
      text_->append(s);
      return;
    }
    AppendLimited(*text_, s, field_->limit, text_full_);
  }

  // A value of the wrong type where the whole text fails.
  void Fail(std::string_view expected, Kind got) {
    final_ = Unexpected(place_, expected, got);
  }

  // A value of the wrong type in the member being read: its first one
  // counts, unless a later value of the same key replaces it.
  void FailMember(std::string_view expected, Kind got) {
    if (!members_[member_]) {
      members_[member_] = Unexpected(place_, expected, got);
    }
  }

  // A string arrives in pieces; its first one starts the value.
  void BeginString() {
    if (string_open_) return;
    string_open_ = true;
    Begin(Kind::kString);
  }

  // A value of `kind` starts where the innermost frame says. A container
  // that nothing takes (or that failed) is skipped to its end.
  void Begin(Kind kind) {
    const std::size_t open = frames_.size();
    if (!final_) Dispatch(kind);
    if (IsContainer(kind) && frames_.size() == open) {
      frames_.push_back(Frame::kSkipped);
    }
  }

  void Dispatch(Kind kind) {
    if (frames_.empty()) return BeginTop(kind);
    switch (frames_.back()) {
      case Frame::kTopArray:
        return BeginElement(kind);
      case Frame::kRecord:
        return BeginMember(kind);
      case Frame::kList:
        return BeginItem(kind);
      case Frame::kSkipped:
        return;
    }
  }

  void BeginTop(Kind kind) {
    if (append_record_ == nullptr) {
      if (kind != Kind::kObject) return Fail("an object", kind);
      frames_.push_back(Frame::kRecord);
      return;
    }
    if (kind != Kind::kArray) return Fail("an array", kind);
    frames_.push_back(Frame::kTopArray);
  }

  void BeginElement(Kind kind) {
    place_ = {};
    place_.element = next_element_++;
    if (kind == Kind::kNull) return;  // no record at all
    if (kind != Kind::kObject) return Fail("an object or null", kind);
    record_ = (*append_record_)();
    frames_.push_back(Frame::kRecord);
  }

  void BeginMember(Kind kind) {
    const Field* field = field_;
    if (field == nullptr) return;
    if (field->text) return BeginText(kind, *field->text(record_), *field);
    std::vector<std::string>& list = *field->list(record_);
    list.clear();
    if (kind == Kind::kNull) return;
    if (kind != Kind::kArray) return FailMember("an array or null", kind);
    list_ = &list;
    list_had_element_ = false;
    place_.item = 0;
    frames_.push_back(Frame::kList);
  }

  void BeginText(Kind kind, std::string& text, const Field& field) {
    text.clear();
    TextWatcher* watcher = field.watcher ? field.watcher(record_) : nullptr;
    if (watcher != nullptr) watcher->Begin();
    if (kind == Kind::kNull) return;
    if (kind != Kind::kString) return FailMember("a string or null", kind);
    text_ = &text;
    watcher_ = watcher;
    text_limited_ = field.limit.max_bytes != std::string::npos;
    text_full_ = false;
  }

  void BeginItem(Kind kind) {
    const std::size_t item = (*place_.item)++;
    if (kind != Kind::kNull && kind != Kind::kString) {
      place_.item = item;
      FailMember("a string or null", kind);
      place_.item = item + 1;
      return;
    }
    list_had_element_ = true;
    text_limited_ = false;
    if (kind == Kind::kNull) {
      if (!field_->drop_empty) list_->emplace_back();
      return;
    }
    // An empty text is taken back at its end when empties are dropped.
    text_ = &list_->emplace_back();
    dropping_empty_ = field_->drop_empty;
  }

  void End() {
    if (frames_.empty()) return;
    const Frame ended = frames_.back();
    frames_.pop_back();
    if (final_) return;
    if (ended == Frame::kList) {
      list_ = nullptr;
      place_.item.reset();
      field_ = nullptr;
    } else if (ended == Frame::kRecord) {
      field_ = nullptr;
      place_.key.clear();
      for (Error& member : members_) {
        if (member) {
          final_ = std::move(member);
          break;
        }
      }
      members_.clear();
      member_index_.clear();
    }
  }

  const std::vector<Field>& fields_;
  void* record_;
  const std::function<void*()>* append_record_;
  std::size_t longest_key_ = 0;

  std::vector<Frame> frames_;
  Place place_;
  std::size_t next_element_ = 0;
  std::string key_;  // the key being read
  bool key_too_long_ = false;
  const Field* field_ = nullptr;    // the field of the last key, if any
  std::string* text_ = nullptr;     // the text the string being read fills
  TextWatcher* watcher_ = nullptr;  // what sees the whole of that string
  bool text_limited_ = false;
  bool text_full_ = false;
  std::vector<std::string>* list_ = nullptr;  // the list being filled
  bool list_had_element_ = false;
  bool string_open_ = false;     // a string's first piece has come
  bool dropping_empty_ = false;  // the string is an item that may go again
  // The members of the record being read that fields take, in the order
  // of their keys' first appearance, each with its value's type error.
  std::vector<Error> members_;
  std::map<std::string, std::size_t, std::less<>> member_index_;
  std::size_t member_ = 0;  // the member being read
  Error final_;             // the error of the whole text
};

Error Decode(std::string_view text, const std::vector<Field>& fields,
             void* record, const std::function<void*()>* append_record) {
  if (HoldsNothing(text)) return Error("no JSON value: the text is empty");
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::json::basic_parser<RecordHandler> parser(options, fields, record,
                                                  append_record);
  boost::system::error_code ec;
  const std::size_t consumed =
      parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && consumed < text.size()) ec = boost::json::error::extra_data;
  if (ec) return SyntaxError(ec, consumed);
  return parser.handler().mismatch();
}

}  // namespace

Error DecodeObject(std::string_view text, const std::vector<Field>& fields,
                   void* record) {
  return Decode(text, fields, record, nullptr);
}

Error DecodeArray(std::string_view text, const std::vector<Field>& fields,
                  const std::function<void*()>& append_record) {
  return Decode(text, fields, nullptr, &append_record);
}

}  // namespace platform::json::detail
