#pragma once
// Shift-JIS (code page 932) is the internal text; these are the only
// conversions, used at the edges: display, typed input and file-system paths.
#include <string>
#include <string_view>

namespace tamso {

// True for the first byte of a Shift-JIS double-byte character.
inline bool IsSjisLeadByte(unsigned char c) {
  return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

// Equality with ASCII letters compared case-insensitively; other bytes as they are.
inline bool SameTextNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Shift-JIS bytes to UTF-8. Bytes that do not convert become U+FFFD.
std::string SjisToUtf8(std::string_view sjis);

// UTF-8 to Shift-JIS. Characters without a CP932 form become '?'.
std::string Utf8ToSjis(std::string_view utf8);

}  // namespace tamso
