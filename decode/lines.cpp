#include "decode/lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "state/filehelpers.h"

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

bool ReadFirstLines(std::string_view path, size_t count, std::vector<std::string>& lines) {
  lines.clear();
  if (path.empty()) return false;
  int fd = ::open(FsPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string head;
  size_t ends = 0;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) ends += chunk[i] == '\n' || chunk[i] == '\r';
    head.append(chunk, static_cast<size_t>(n));
    // CR LF counts twice; one more, so that a line end is never cut in two.
    if (ends > 2 * count + 1) break;
  }
  ::close(fd);
  size_t pos = 0;
  std::string_view line;
  while (lines.size() < count && NextLine(head, pos, line)) lines.emplace_back(line);
  return true;
}

}  // namespace tamso
