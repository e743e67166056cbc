#pragma once
// The one module that converts text. Shift-JIS (code page 932) is the
// internal text; conversions happen at the edges: display, typed input,
// file-system paths, and the bytes of names and subjects from articles,
// whose charset is decided here and nowhere else.
#include <string>
#include <string_view>
#include <vector>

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

// A text of the program: written in UTF-8 in the source, used in Shift-JIS
// ("開始待ち"_sj). Each text is converted once per thread.
const std::string& operator""_sj(const char* utf8, size_t size);

// The stand-in for a character that has no Shift-JIS form, in Shift-JIS.
inline constexpr std::string_view kSjisStandIn = "\x81\xAC";  // "〓"

// UTF-8 to Shift-JIS for text that is stored or logged: a character without
// a CP932 form, or a byte that is not UTF-8, becomes kSjisStandIn, so the
// same text always gives the same bytes.
std::string Utf8ToSjisMarked(std::string_view utf8);

// Strictly valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

// What the raw 8-bit bytes of a name or subject from an article are.
//   kUtf8: valid UTF-8 holding at least one multibyte character;
//   else kSjis: valid Shift-JIS holding at least one double-byte character;
//   else kEucJp: neither valid UTF-8 nor valid Shift-JIS at all, but valid
//                EUC-JP with a multibyte character;
//   else kUnknown (kAscii when every byte is below 0x80).
enum class TextCharset { kAscii, kUtf8, kSjis, kEucJp, kUnknown };
TextCharset DetectCharset(std::string_view bytes);

// Raw article bytes to UTF-8 by DetectCharset. Bytes of no known charset:
// the bytes below 0x80 are kept, the others dropped.
std::string ArticleTextToUtf8(std::string_view bytes);

// The same for display: bytes of no known charset are shown as Shift-JIS
// (U+FFFD where they are not that either), as text always was.
std::string ArticleTextToDisplay(std::string_view bytes);

// Pieces of UTF-8 text for a view that cuts lines at `width` Shift-JIS
// bytes: a character counts 1 when its Shift-JIS form is one byte (ASCII,
// half-width katakana), else 2. Characters are never split.
std::vector<std::string> SplitDisplayWidth(std::string_view utf8, size_t width);

// Text in a charset named by MIME (RFC 2047 or 2231) to UTF-8. False when
// the charset is unknown or the bytes are not text in it.
bool CharsetToUtf8(std::string_view charset, std::string_view bytes, std::string& utf8);

// Bytes of the first UTF-8 character at `text[i]`; 1 for a byte that does
// not begin a valid character.
size_t Utf8CharLength(std::string_view text, size_t i);

}  // namespace tamso
