#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::json {

// What a top-level key was found to hold.
enum class ValueKind {
  kAbsent,  // the key is not in the top-level object
  kNull,
  kTrue,
  kFalse,
  kNumber,
  kString,
  kObject,
  kArray,
  kMalformed,  // no JSON value could be read where the value stands
};

// The value of one top-level key, as a view into the document it was read
// from; it converts itself leniently to an integer or a text on request.
// Valid as long as the document's bytes are. Thread-safe: immutable.
class RawValue {
 public:
  RawValue() = default;
  RawValue(ValueKind kind, std::string_view raw) : kind_(kind), raw_(raw) {}

  ValueKind kind() const { return kind_; }
  // The value exactly as written in the document ("" when absent). For a
  // string, object or array whose end is missing it runs to the end of the
  // document.
  std::string_view raw() const { return raw_; }
  // Present whatever the value, null included.
  bool present() const { return kind_ != ValueKind::kAbsent; }

  // A number's integer part (fraction cut off toward zero); a string that is
  // an optional "-" and decimal digits only as that number; true as 1;
  // anything else 0. Numbers beyond the range of int64_t saturate, so a huge
  // error code never reads as 0.
  std::int64_t ToInteger() const;

  // The value as a text to decode further: objects, arrays and malformed
  // values as written, strings with their escapes resolved, integers as
  // written, other numbers in plain decimal notation, true and false as
  // words, null and absent as "". A string with a broken escape is kept as
  // written, quotes included, so that decoding it fails instead of reading
  // something that was never sent.
  std::string ToText() const;

  // The same text, as a view of the document where it is written there
  // unchanged (an object or array is not copied); otherwise held in
  // `storage`.
  std::string_view Text(std::string& storage) const;

 private:
  ValueKind kind_ = ValueKind::kAbsent;
  std::string_view raw_;
};

// Reads top-level keys of a JSON object without parsing or validating the
// rest of it: a key is found by scanning the members of the top-level object
// from its start, skipping the values of other keys (nested values are
// skipped by counting brackets, never by recursion). The first occurrence of
// a key counts, and text after it plays no part. Leading bytes 0 to 32 are
// skipped; a body that then starts with neither "{" nor "[" has no keys, and
// neither has an array.
//
// The reader keeps a view of `body`, which must outlive it and the values it
// returns. Thread-safe: it is never changed after construction.
class KeyReader {
 public:
  explicit KeyReader(std::string_view body);

  // The value of the first member whose key is exactly `key` (case
  // included, escapes in the document's key resolved). A scan that meets
  // text it cannot read as a member before finding `key` ends there, and
  // the key reads as absent.
  RawValue Find(std::string_view key) const;

 private:
  std::string_view object_;  // from the top-level "{", or empty
};

}  // namespace platform::json
