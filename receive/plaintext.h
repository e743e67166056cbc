#pragma once
#include <string_view>

namespace tamso {

// True when the article looks like ordinary text rather than uuencoded
// (61-62 byte) or base64 (75-77 byte) lines: judged from the line lengths
// and how many lines of each kind contain a blank.
bool LooksLikePlainText(std::string_view buffer);

}  // namespace tamso
