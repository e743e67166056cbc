#pragma once
// NZB files: an index of a posting's articles by Message-ID, grouped into the
// files they make up. Read with expat; the document is outside input, so no
// entity is ever declared or expanded, no external DTD is loaded, and every
// count and length is bounded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamso {

struct NzbSegment {
  uint32_t number = 0;    // part number, from 1
  uint64_t bytes = 0;     // as the index declares it; 0 when absent
  std::string message_id; // without the angle brackets
};

struct NzbFile {
  std::string subject;  // UTF-8, as the index has it
  std::string poster;
  std::vector<std::string> groups;
  // Sorted by number, each number once.
  std::vector<NzbSegment> segments;
  // A safe file name from the subject (its quoted name when it has one).
  std::string name;
};

struct NzbDocument {
  std::vector<NzbFile> files;
  // <meta type="password"> of its <head>: tried on encrypted archives.
  std::string password;
};

// Bounds on what a document may hold; beyond them it is refused.
inline constexpr size_t kNzbMaxBytes = 64u << 20;
inline constexpr size_t kNzbMaxSegments = 200'000;
inline constexpr size_t kNzbMaxFiles = 20'000;
inline constexpr size_t kNzbMaxText = 4096;  // any attribute or element text
inline constexpr uint32_t kNzbMaxPartNumber = 999'999;

// Parses the document. On failure `error` says why (UTF-8, with the
// line number) and `out` is left empty.
bool ParseNzb(std::string_view xml, NzbDocument& out, std::string& error);
// Reads and parses a file (path in the file system's bytes).
bool LoadNzb(const std::string& path, NzbDocument& out, std::string& error);

// The file name a subject gives: the text between its first pair of double
// quotes, else the subject up to " yEnc" or a "(1/9)" count; made safe.
std::string NzbFileName(std::string_view subject);

}  // namespace tamso
