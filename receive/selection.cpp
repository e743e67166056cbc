/*
 * Small parsers of article selection: a word of a blank-separated text, a decimal table cell, and
 * the raw mode's size limit.
 */
#include "receive/selection.h"

#include <charconv>

namespace tamso {

std::string NthWord(std::string_view text, int n) {
  int word = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i == text.size()) break;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    // Runs of blanks count as one separator, and only ' ' separates: "  a  b" gives "b" for n=2
    // and "0" for n=3.
    if (++word == n) return std::string(text.substr(start, i - start));
  }
  return "0";
}

std::optional<int64_t> CellNumber(std::string_view cell) {
  int64_t v = 0;
  const char* end = cell.data() + cell.size();
  auto [p, ec] = std::from_chars(cell.data(), end, v);
  // A leading '+', a blank or any trailing byte gives nullopt, since from_chars must consume the
  // whole cell; an out-of-range value fails too.
  if (cell.empty() || ec != std::errc() || p != end) return std::nullopt;
  return v;
}

bool PassesSizeFilter(size_t size, bool keep_all, bool below, int size_kb) {
  // A negative size_kb counts as 0, so `below` keeps nothing and the other mode keeps everything.
  const size_t limit = static_cast<size_t>(size_kb < 0 ? 0 : size_kb) * 1024;
  if (keep_all) return true;
  if (below) return size < limit;
  return size >= limit;
}

}  // namespace tamso
