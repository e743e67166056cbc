/*
 * Builds case-blind sort keys and row orders for a grid column. SortKey upper-cases only a-z;
 * SortKeyLess gives the same answer without allocating; SortedRowOrder sorts keys built once per
 * row.
 */
#include "state/sortkey.h"

#include <algorithm>
#include <numeric>

namespace tamso {

std::string SortKey(std::string_view text) {
  std::string key(text);
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

bool SortKeyLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 'a' + 'A');
    if (x != y) return x < y;
  }
  // When one text is a prefix of the other, the shorter sorts first: "ab" < "ABC".
  return a.size() < b.size();
}

std::vector<size_t> SortedRowOrder(const std::vector<std::string>& column, size_t first,
                                   size_t last, bool ascending) {
  std::vector<size_t> order;
  // A reversed or out-of-range span yields an empty order rather than reading past the column.
  if (first > last || last >= column.size()) return order;
  const size_t n = last - first + 1;
  std::vector<std::string> keys;
  keys.reserve(n);
  for (size_t r = first; r <= last; ++r) keys.push_back(SortKey(column[r]));
  std::vector<size_t> idx(n);
  std::iota(idx.begin(), idx.end(), size_t{0});
  // std::string compares its bytes as unsigned values, as memcmp does.
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  // Equal keys keep their input order ascending and reverse it descending: keys B, A, B in rows
  // 3..5 give 4, 3, 5 ascending and 5, 3, 4 descending.
  if (!ascending) std::reverse(idx.begin(), idx.end());
  order.reserve(n);
  // The indices are relative to `first`, so they are shifted back to column row numbers.
  for (size_t i : idx) order.push_back(first + i);
  return order;
}

}  // namespace tamso
