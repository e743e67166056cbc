#pragma once
// File-system operations of the decoder. Paths are Shift-JIS text and are
// converted at this edge; nothing here throws.
#include <string>
#include <string_view>
#include <vector>

#include "state/filehelpers.h"

namespace tamso {

// True when something (file, directory, even a dangling link) has the name.
bool PathExists(std::string_view path);
bool IsDirectory(std::string_view path);
// One level; true when it exists as a directory afterwards.
bool MakeDirectory(std::string_view path);
// The first `count` lines of a text file (fewer when it is shorter), without
// their line ends, read without loading a big file whole.
bool ReadFirstLines(std::string_view path, size_t count, std::vector<std::string>& lines);
// Creates the file, which must not exist yet, with the bytes. A file that
// could not be written whole (disk full) is removed again.
bool WriteNewFile(std::string_view path, std::string_view bytes);
// Creates or replaces the file; removed again when it could not be written whole.
bool ReplaceFile(std::string_view path, std::string_view bytes);
bool RemoveFile(std::string_view path);
// Names of the regular files in a directory, in the order the file system
// lists them.
std::vector<std::string> ListFiles(std::string_view dir);

}  // namespace tamso
