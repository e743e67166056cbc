#pragma once
// Shift-JIS (code page 932) is the internal text; these are the only
// conversions, used at the edges: display, typed input and file-system paths.
#include <string>
#include <string_view>

namespace tamso {

// Shift-JIS bytes to UTF-8. Bytes that do not convert become U+FFFD.
std::string SjisToUtf8(std::string_view sjis);

// UTF-8 to Shift-JIS. Characters without a CP932 form become '?'.
std::string Utf8ToSjis(std::string_view utf8);

}  // namespace tamso
