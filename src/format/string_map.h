// Key-ordered map of strings, kept as one sorted array.
//
// Metadata maps are small and read far more often than changed: one array
// costs one allocation per map instead of one per entry, and iterates in key
// order for the canonical text. Keys order as unsigned bytes (std::string's
// order), which is the UTF-8 byte order the format asks for.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qs {

class StringMap {
 public:
  using value_type = std::pair<std::string, std::string>;

  StringMap() = default;
  // Like assign(): a key given twice keeps its last value.
  StringMap(std::initializer_list<value_type> items) { assign(std::vector<value_type>(items)); }

  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  bool operator==(const StringMap&) const = default;

  // The value of `key`, or null.
  const std::string* find(std::string_view key) const;

  // Sets one key. Keys arriving in order are appended; any other key moves
  // the entries after it, so maps of unknown order are built with assign().
  void insert_or_assign(std::string key, std::string value);

  // Replaces the content with `items`, in any order; a key given more than
  // once keeps its last value. O(n log n), O(n) when already in order.
  void assign(std::vector<value_type> items);

 private:
  std::vector<value_type> items_;  // strictly increasing keys
};

}  // namespace qs
