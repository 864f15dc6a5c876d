/*
 * Keeps header fields in one vector in wire order, repeats included, and finds them by linear
 * search. Each method that takes a name first passes it through CanonicalHeaderKey, so stored and
 * sought names compare byte for byte; an entry stored under a raw spelling would not be found.
 */
#include "platform/crawl/headers.hpp"

#include <algorithm>

namespace platform::crawl {

std::string CanonicalHeaderKey(std::string_view name) {
  std::string key(name);
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Set after the letter is handled, so it governs the next one: "x-REQUEST-id" becomes
    // "X-Request-Id". A digit also ends the upper-case state, and bytes other than ASCII letters
    // pass unchanged.
    upper = c == '-';
  }
  return key;
}

void Headers::Set(std::string_view name, std::string value) {
  std::string key = CanonicalHeaderKey(name);
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return e.first == key; });
  if (first == entries_.end()) {
    entries_.emplace_back(std::move(key), std::move(value));
    return;
  }
  first->second = std::move(value);
  // Starts past the entry just overwritten, so that one keeps its place and only later duplicates
  // go.
  entries_.erase(std::remove_if(first + 1, entries_.end(),
                                [&](const Entry& e) { return e.first == key; }),
                 entries_.end());
}

void Headers::Add(std::string_view name, std::string value) {
  entries_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::string key = CanonicalHeaderKey(name);
  std::erase_if(entries_, [&](const Entry& e) { return e.first == key; });
}

bool Headers::Has(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.first == key; });
}

std::string Headers::Get(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  for (const Entry& e : entries_) {
    if (e.first == key) return e.second;
  }
  // A field stored with an empty value gives the same result; Has tells the two apart.
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  std::vector<std::string> values;
  for (const Entry& e : entries_) {
    if (e.first == key) values.push_back(e.second);
  }
  return values;
}

}  // namespace platform::crawl
