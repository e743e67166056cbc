#pragma once
// Where a decoded file lands and what it is called: safe file names, the
// per-poster directory, names that never overwrite, and the save rule.
#include <cstddef>
#include <string>
#include <string_view>

namespace tamso {

// Stem used when a name filters to nothing.
inline constexpr std::string_view kFallbackStem = "dazuz_";

// Printable ASCII without the forbidden bytes \ / : ; , * ? < > | " and
// without leading blanks; Shift-JIS characters vanish whole (both bytes);
// "", "." and ".." become "dazuz_".
std::string SafeName(std::string_view text);

// The address part of a From text: from after the nearest "<" or double
// quote before the first "@" to the end; empty without "@".
std::string ExtractAddress(std::string_view s);

// "/" + poster directory name from a From line, or empty when the line
// yields no name. `user_part`: the user part of the address; otherwise the
// quoted display name when the line has one. The name is filtered like
// SafeName, so it can never lead out of the output directory.
std::string PosterDirName(std::string_view line, bool user_part);

// Full path of a file that does not exist yet in `dir` for the name found in
// the article; `sniffed_ext` is used when the name has no extension. Falls
// back to the program's directory when `dir` is not an existing directory.
std::string UniqueOutputName(std::string_view dir, std::string_view name,
                             std::string_view sniffed_ext);

// Whether decoded data of `size` bytes named `path` is written: never for
// .htm/.html, always with another extension, without one only above 3000 bytes.
bool ShouldWriteDecoded(std::string_view path, size_t size);

// Creates every missing level of the directory path (the root never).
// True when every level exists as a directory.
bool CreatePath(std::string_view path);

}  // namespace tamso
