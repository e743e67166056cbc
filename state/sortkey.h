#pragma once
// The order of group names and grid cells: a-z upper-cased, every other
// byte as it is, compared as unsigned bytes.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tamso {

// The sort key of a cell.
std::string SortKey(std::string_view text);
// SortKey(a) < SortKey(b), without building the keys.
bool SortKeyLess(std::string_view a, std::string_view b);

// The order of rows first..last of `column` by their sort keys; descending
// is the ascending order reversed.
std::vector<size_t> SortedRowOrder(const std::vector<std::string>& column, size_t first,
                                   size_t last, bool ascending);

}  // namespace tamso
