#pragma once
// Small rules of article selection.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamso {

// The n-th blank-separated word of the text (from 1); "0" when there is none.
std::string NthWord(std::string_view text, int n);

// A decimal cell of the group table; nullopt when it is no number.
std::optional<int64_t> CellNumber(std::string_view cell);

// Raw mode's size filter: with `keep_all` every article; with `below` only
// those smaller than size_kb KB; else only those of at least size_kb KB.
bool PassesSizeFilter(size_t size, bool keep_all, bool below, int size_kb);

}  // namespace tamso
