#pragma once
// Where a decoded file lands and what it is called: safe file names, the
// per-poster directory, names that never overwrite, and the save rule.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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
// quoted display name when the line has one. Encoded words are decoded and
// the name is filtered like a file name, every character kept, so it can
// never lead out of the output directory. File-system bytes (UTF-8).
std::string PosterDirName(std::string_view line, bool user_part);

// The file name in the name parameters of a MIME part's header lines
// (unfolded or not): Content-Disposition's filename before Content-Type's
// name, RFC 2231 extended values and continuations before plain ones.
// Article bytes, or UTF-8 where a named charset converted; empty when none.
std::string MimeFileName(std::string_view header);

// The file name (UTF-8, without directory) for the name found in an article:
// raw bytes whose charset NameToUtf8 decides, or encoded words. Control and
// forbidden bytes go, leading dots go (no hidden file), an empty stem becomes
// "dazuz_", the whole stays within the file system's 255 bytes (cut at a
// character), and `sniffed_ext` is used when the name has no extension. A
// name of Tamso's own kind (IsOwnFileName, state/places.h) gets "dazuz_"
// before it, and ".sep" or ".yset" at its end becomes ".sep_" or ".yset_".
std::string OutputFileName(std::string_view name, std::string_view sniffed_ext);

// Full path of a file that does not exist yet in `dir` (file-system bytes)
// named by OutputFileName; "_0", "_1", ... are added to the stem while the
// name is taken. An empty `dir` is the program's directory; a missing one is
// kept (writing there then fails). Names in `taken` count as taken too.
std::string UniqueOutputName(std::string_view dir, std::string_view name,
                             std::string_view sniffed_ext,
                             const std::vector<std::string>& taken = {});
std::string UniqueOutputName(std::string_view dir, std::string_view name,
                             std::string_view sniffed_ext,
                             const std::function<bool(const std::string&)>& taken);

// Whether decoded data of `size` bytes named `path` is written: never for
// .htm/.html, always with another extension, without one only above 3000 bytes.
bool ShouldWriteDecoded(std::string_view path, size_t size);

// Creates every missing level of the directory path (the root never).
// True when every level exists as a directory.
bool CreatePath(std::string_view path);

}  // namespace tamso
