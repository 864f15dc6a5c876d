#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::crawl {

// "content-type" -> "Content-Type": the first letter and every letter after
// a hyphen in upper case, every other letter in lower case.
std::string CanonicalHeaderKey(std::string_view name);

// An ordered set of HTTP header fields. Names are kept canonical, so
// lookups by any spelling find the same field; the order of the entries is
// the order in which they go on the wire.
//
// Not thread-safe: a value type, owned by one request or reply.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Replaces every earlier value of `name` by `value`. A field that was
  // there keeps its place; a new one goes to the end.
  void Set(std::string_view name, std::string value);
  // Appends one more value of `name`.
  void Add(std::string_view name, std::string value);
  // Removes every value of `name`.
  void Del(std::string_view name);

  bool Has(std::string_view name) const;
  // The first value of `name`, or "" when there is none.
  std::string Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace platform::crawl
