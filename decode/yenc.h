#pragma once
// yEnc: the parameters of its =ybegin, =ypart and =yend lines, and the
// decoding of its data lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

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
// bytes, and returns the bytes written. A line beginning with ".." lost
// nothing to dot-unstuffing and gives up one dot. `escape` carries a "="
// that ended the previous line over to this one.
size_t YencDecodeLine(std::string_view line, char* out, bool& escape);

}  // namespace tamso
