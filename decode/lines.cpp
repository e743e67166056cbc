#include "decode/lines.h"

#include <algorithm>
#include <cstring>

namespace tamso {
namespace {

// The first CR or LF of s[0, n), or n. Both are searched in growing windows,
// so that neither search runs far past the other's hit: a file of CR-ended
// lines must not be searched to its end for a LF at every line.
size_t LineEnd(const char* s, size_t n) {
  size_t at = 0;
  for (size_t window = 128; at < n; window *= 2) {
    const size_t len = std::min(window, n - at);
    const char* w = s + at;
    const char* lf = static_cast<const char*>(std::memchr(w, '\n', len));
    const size_t upto = lf ? static_cast<size_t>(lf - w) : len;
    if (const char* cr = static_cast<const char*>(std::memchr(w, '\r', upto)))
      return at + static_cast<size_t>(cr - w);
    if (lf) return at + upto;
    at += len;
  }
  return n;
}

}  // namespace

bool NextLine(std::string_view text, size_t& pos, std::string_view& line) {
  if (pos > text.size() || text.size() - pos < 2) return false;
  const char* s = text.data() + pos;
  const size_t rest = text.size() - pos;
  const size_t i = LineEnd(s, rest);
  line = std::string_view(s, i);
  size_t next = pos + i;
  if (i < rest) {
    const char t = s[i];
    ++next;
    if (next < text.size() && (text[next] == '\r' || text[next] == '\n') && text[next] != t) ++next;
  }
  pos = next;
  return true;
}

}  // namespace tamso
