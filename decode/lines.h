#pragma once
// The one line splitter of the decoder, for articles, state files and
// encoded data alike.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tamso {

// The line starting at `pos`: its content without line end, and `pos` moved
// past the end. CR LF and LF CR are one line end; a lone CR or LF ends a line
// too, and a second one of the same kind is the next, empty line. Fewer than
// two bytes left are no line (a lone last byte is never a line of its own).
bool NextLine(std::string_view text, size_t& pos, std::string_view& line);

// The first `count` lines of a text file (fewer when it is shorter), without
// their line ends, read without loading a big file whole.
bool ReadFirstLines(std::string_view path, size_t count, std::vector<std::string>& lines);

}  // namespace tamso
