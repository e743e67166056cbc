#pragma once
// Byte-level conversions of the attachment decoder: uudecode, base64, image
// sniffing and the conversion of header text (encoded words, JIS, raw 8-bit).
// None of them fails: malformed input gives wrong bytes, never an error.
#include <cstddef>
#include <string>
#include <string_view>

namespace tamso {

// Decodes uuencoded lines (each ended by LF, CRs ignored) and appends the
// bytes to `out`. Stops at a line whose count character is 0 (the backquote
// or blank line before "end"). A line shorter than its count announces is
// decoded as if padded with blanks (encoders and transports strip trailing
// blanks), so the output always holds exactly the announced bytes.
void UuDecode(std::string_view in, std::string& out);

// Decodes the content of one uuencoded line (no line end) into `dst`, which
// has room for 64 bytes, and returns the bytes written. A count of 0 ends
// the data: `more` becomes false and nothing is written.
size_t UuDecodeLine(std::string_view line, char* dst, bool& more);

// Base64 text fed in pieces (lines without their ends): groups may span
// pieces. Feed writes at most text.size() + 3 bytes, Finish at most 3.
class Base64Stream {
 public:
  size_t Feed(std::string_view text, char* out);
  // The short last group, if any.
  size_t Finish(char* out);

 private:
  unsigned char pending_[4] = {};
  size_t have_ = 0;
  bool ended_ = false;
};

// Decodes base64 text without line ends and appends the bytes to `out`.
// Bytes outside the alphabet keep their own value; a group starting with "="
// ends the data; a short last group without "=" yields three bytes.
void Base64Decode(std::string_view in, std::string& out);

// ".gif", ".jpg" (JFIF marker) or empty.
std::string SniffImageType(std::string_view data);

enum class JisMode { kRaw, kBase64 };

// JIS (ISO-2022-JP) text to Shift-JIS. In base64 mode the text is the payload
// of an encoded word and is decoded first (at most 2048 bytes are used).
// Outside kanji mode only printable ASCII is kept.
std::string JisToSjis(std::string_view text, JisMode mode);

// Header text to Shift-JIS: "=?ISO-2022-JP?B?...?=" encoded words and raw
// JIS runs; encoded words of other charsets (B and Q); raw UTF-8 or EUC-JP
// text. A character without a Shift-JIS form becomes "〓". Other text is
// returned unchanged.
std::string DecodeEncodedWords(std::string_view text);

// The same header text as UTF-8 for display, every character kept.
std::string HeaderToUtf8(std::string_view text);

// A file name from an article (raw bytes, encoded words) as UTF-8, every
// character kept; bytes of no known charset other than ASCII are dropped.
// Not yet filtered for the file system.
std::string NameToUtf8(std::string_view name);

// ASCII upper case, other bytes unchanged.
std::string UpperAscii(std::string_view text);

// Position of `needle` in `hay` compared case-insensitively (ASCII), or npos.
size_t FindNoCase(std::string_view hay, std::string_view needle, size_t from = 0);

// True when `text` begins with `prefix`, compared case-insensitively (ASCII).
bool StartsNoCase(std::string_view text, std::string_view prefix);

}  // namespace tamso
