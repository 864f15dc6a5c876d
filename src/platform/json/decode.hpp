#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace platform::json {

// How much of a text field is kept. A record read from a reply should cost
// what it will be used for, not what the reply sent.
struct TextLimit {
  // The most bytes kept; a longer text keeps only its first `max_bytes`,
  // cut back to the start of a character, so that what is kept is still
  // UTF-8 (up to three bytes fewer).
  std::size_t max_bytes = std::string::npos;
  // Called whenever the text kept so far grows past `max_bytes`: may shrink
  // it to a text that serves the same purpose (runs of separators written
  // once, say). Only what is still too long after it is cut.
  std::function<void(std::string&)> compact = {};
};

// Sees the whole of a text field's value as the parser hands it over,
// however little of it a TextLimit keeps: what a record decides on the
// whole text (a word anywhere in it, the number it stands for) is decided
// here, piece by piece, and the kept copy is only a copy. A record holds
// its watchers as members; copies of a record copy their state.
class TextWatcher {
 public:
  virtual ~TextWatcher() = default;
  // A value of the field begins: what came before is forgotten (a key met
  // again replaces its earlier value). A null value gives no pieces.
  virtual void Begin() = 0;
  virtual void Add(std::string_view piece) = 0;
};

namespace detail {

// One field of a record, with the record's type erased: `text` or `list`
// gives the member to fill inside the record it is handed.
struct Field {
  std::string key;
  std::function<std::string*(void*)> text;
  std::function<std::vector<std::string>*(void*)> list;
  TextLimit limit = {};     // of a text field
  bool drop_empty = false;  // of a list field
  // Of a text field, when the record watches its whole value.
  std::function<TextWatcher*(void*)> watcher = {};
};

Error DecodeObject(std::string_view text, const std::vector<Field>& fields,
                   void* record);
Error DecodeArray(std::string_view text, const std::vector<Field>& fields,
                  const std::function<void*()>& append_record);

}  // namespace detail

// Says which JSON key fills which member of a record of type T, and what the
// value must be:
//   - Text: a string (escapes resolved) or null (the empty text);
//   - TextList: an array of strings and nulls (a null element is an empty
//     text), or null (an empty list).
// A text field may be given a TextLimit, and a list may drop its empty
// elements, so that a huge value never costs more than what is kept of it.
// Anything else where a field's key stands fails the whole decode. Keys are
// matched ignoring the case of ASCII letters, and keys that match no field
// are skipped with their values. As if the object were first read into a
// tree whose members are then decoded in order: a key written twice the
// same way counts once, with its later value (an earlier value of the
// wrong type is forgotten); two spellings of a field's key ("name" and
// "NAME") are two members, the later one fills the field, and a value of
// the wrong type in either fails the decode.
//
// Thread-safe once built: decoding only reads it.
template <typename T>
class Fields {
 public:
  Fields& Text(std::string key, std::string T::*member, TextLimit limit = {}) {
    fields_.push_back(detail::Field{
        std::move(key),
        [member](void* record) { return &(static_cast<T*>(record)->*member); },
        nullptr, std::move(limit)});
    return *this;
  }

  // As above, and the record's `watcher` sees the whole value, past the
  // limit too.
  template <typename W>
  Fields& Text(std::string key, std::string T::*member, TextLimit limit,
               W T::*watcher) {
    static_assert(std::is_base_of_v<TextWatcher, W>);
    Text(std::move(key), member, std::move(limit));
    fields_.back().watcher = [watcher](void* record) -> TextWatcher* {
      return &(static_cast<T*>(record)->*watcher);
    };
    return *this;
  }

  // With `drop_empty`, empty texts and nulls are not kept, but for one
  // when the list would otherwise be empty: whether the array had any
  // element at all still shows.
  Fields& TextList(std::string key, std::vector<std::string> T::*member,
                   bool drop_empty = false) {
    fields_.push_back(detail::Field{
        std::move(key),
        nullptr,
        [member](void* record) { return &(static_cast<T*>(record)->*member); },
        {},
        drop_empty});
    return *this;
  }

  const std::vector<detail::Field>& fields() const { return fields_; }

 private:
  std::vector<detail::Field> fields_;
};

// Decodes `text`, which must hold exactly one JSON object (white space
// around it allowed), into a new record. On failure `record` is left as it
// was and the error says what was expected where.
template <typename T>
Error DecodeRecord(std::string_view text, const Fields<T>& fields, T& record) {
  T decoded{};
  if (Error err = detail::DecodeObject(text, fields.fields(), &decoded)) {
    return err;
  }
  record = std::move(decoded);
  return {};
}

// Decodes `text`, which must hold exactly one JSON array of objects, each
// element into the fresh record that `next` gives for it, in the order of
// the array: for a caller that keeps only some of them (the first n, say).
// A null element is skipped: it stands for no record at all.
template <typename T>
Error DecodeRecords(std::string_view text, const Fields<T>& fields,
                    const std::function<T*()>& next) {
  return detail::DecodeArray(text, fields.fields(),
                             [&next]() -> void* { return next(); });
}

// Decodes every element of the array in `text` into records, in the order
// of the array (see DecodeRecords). On failure `records` is left as it
// was.
template <typename T>
Error DecodeRecordList(std::string_view text, const Fields<T>& fields,
                       std::vector<T>& records) {
  std::vector<T> decoded;
  if (Error err = DecodeRecords<T>(
          text, fields, [&decoded] { return &decoded.emplace_back(); })) {
    return err;
  }
  records = std::move(decoded);
  return {};
}

}  // namespace platform::json
