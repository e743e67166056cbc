#pragma once
// A yEnc encoder for tests and benchmarks: data lines of about `line`
// characters, each ended by CR LF, critical bytes escaped, and blanks and
// dots escaped at the line edges.
#include <cstdio>
#include <string>
#include <string_view>

#include "decode/yenc.h"

namespace tamso::test {

// A line of a yEnc posting's record (in the work directory): its fields and
// their CRC.
inline std::string YencRecordLine(const std::string& fields) {
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(Crc32(0, fields)));
  return fields + " " + crc + "\n";
}

inline std::string YencEncode(std::string_view data, size_t line) {
  std::string out;
  out.reserve(data.size() * 103 / 100 + data.size() / line * 2 + 16);
  size_t col = 0;
  for (char ch : data) {
    const unsigned char c = static_cast<unsigned char>(static_cast<unsigned char>(ch) + 42);
    const bool edge = col == 0 || col + 1 >= line;
    if (c == 0 || c == '\n' || c == '\r' || c == '=' || (edge && (c == ' ' || c == '\t' || c == '.'))) {
      out += '=';
      out += static_cast<char>(c + 64);
      col += 2;
    } else {
      out += static_cast<char>(c);
      ++col;
    }
    if (col >= line) {
      out += "\r\n";
      col = 0;
    }
  }
  if (col) out += "\r\n";
  return out;
}

}  // namespace tamso::test
