/*
 * Keeps string key-value pairs in a vector sorted by strictly increasing key and finds them by
 * binary search. insert_or_assign and assign both preserve that order, so find can rely on it.
 */
#include "format/string_map.h"

#include <algorithm>

namespace qs {
namespace {

bool key_less(const StringMap::value_type& a, const StringMap::value_type& b) {
  return a.first < b.first;
}

}  // namespace

const std::string* StringMap::find(std::string_view key) const {
  auto it = std::lower_bound(items_.begin(), items_.end(), key,
                             [](const value_type& item, std::string_view k) { return item.first < k; });
  return it != items_.end() && it->first == key ? &it->second : nullptr;
}

void StringMap::insert_or_assign(std::string key, std::string value) {
  // Keys arriving in increasing order append without a search.
  if (items_.empty() || items_.back().first < key) {
    items_.emplace_back(std::move(key), std::move(value));
    return;
  }
  auto it = std::lower_bound(items_.begin(), items_.end(), key,
                             [](const value_type& item, const std::string& k) { return item.first < k; });
  if (it != items_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    // Inserting at the lower bound keeps the vector sorted.
    items_.emplace(it, std::move(key), std::move(value));
  }
}

void StringMap::assign(std::vector<value_type> items) {
  const auto strictly_increasing = [&] {
    for (size_t k = 1; k < items.size(); ++k) {
      if (!(items[k - 1].first < items[k].first)) return false;
    }
    return true;
  };
  if (!strictly_increasing()) {
    // Stable, so equal keys stay in the order given and the last one wins.
    std::stable_sort(items.begin(), items.end(), key_less);
    size_t out = 0;
    for (size_t k = 0; k < items.size(); ++k) {
      // Given keys b, a, b, the sort yields a, b, b with the two b's in input order, and only the
      // second b is kept.
      if (k + 1 < items.size() && items[k].first == items[k + 1].first) continue;
      if (out != k) items[out] = std::move(items[k]);
      ++out;
    }
    items.resize(out);
  }
  items_ = std::move(items);
}

}  // namespace qs
