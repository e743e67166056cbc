#pragma once
// yEnc: the parameters of its =ybegin, =ypart and =yend lines, and the
// decoding of its data lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamso {

// True for a =ybegin line (the keyword and a blank).
bool IsYencBegin(std::string_view line);

// The value of `key` ("size", "part", "crc32", ...) in a yEnc header line.
// "name" runs to the end of the line (names may hold blanks), less trailing
// blanks; any other key is looked for only before it, so that a name cannot
// fake one.
bool YencParam(std::string_view line, std::string_view key, std::string_view& value);
// A decimal number parameter; false when missing, not a number or too large
// for a file offset.
bool YencNumber(std::string_view line, std::string_view key, uint64_t& value);
// A hexadecimal CRC parameter (up to 8 digits); false when missing or malformed.
bool YencCrc(std::string_view line, std::string_view key, uint32_t& value);

// Decodes one data line into `out`, which has room for line.size() + 16
// bytes, and returns the bytes written. `escape` carries a "=" that ended
// the previous line over to this one. With `undouble_dots` (text that may
// still be dot-stuffed, as a spool keeps it) a line beginning with ".."
// gives up one dot; text from the client is unstuffed already, and there
// ".." is data an encoder did not escape.
size_t YencDecodeLine(std::string_view line, char* out, bool& escape, bool undouble_dots = true);

// Decodes the data lines of text from `pos` (a line start) on, with the
// result of NextLine and YencDecodeLine line by line, and stops at the first
// line beginning with "=y" (pos left at its start), at the end of the text,
// or at the first line start at least `budget` bytes after where it began.
// The bytes are written to out from `used` on (out grows when needed).
void YencDecodeBody(std::string_view text, size_t& pos, size_t budget, std::string& out,
                    size_t& used, bool& escape, bool undouble_dots = true);

// The code that YencDecodeBody runs: the widest vectors the CPU has, chosen
// once; tests and benchmarks may force another available one.
enum class YencPath { kPortable, kSsse3, kAvx2, kAvx512 };
std::vector<YencPath> YencAvailablePaths();
void ForceYencPath(YencPath path);
YencPath CurrentYencPath();
const char* YencPathName(YencPath path);

// The CRC-32 of yEnc (the one of zip and gzip), continued from `crc`
// (0 to start).
uint32_t Crc32(uint32_t crc, std::string_view bytes);
// The CRC of a followed by b, from their CRCs and b's length.
uint32_t Crc32Combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b);

}  // namespace tamso
