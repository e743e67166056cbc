#include "receive/plaintext.h"

#include <cstdint>

namespace tamso {

bool LooksLikePlainText(std::string_view buf) {
  int64_t u = 0, b = 0, o = 0, ub = 0, bb = 0, ob = 0;
  size_t pos = 0;
  for (;;) {
    size_t len = 0;
    bool blank = false;
    while (pos < buf.size() && buf[pos] != '\r' && buf[pos] != '\n') {
      blank |= buf[pos] == ' ';
      ++len;
      ++pos;
    }
    if (len >= 61 && len <= 62) {
      ++u;
      ub += blank;
    } else if (len >= 75 && len <= 77) {
      ++b;
      bb += blank;
    } else {
      ++o;
      ob += blank;
    }
    if (pos >= buf.size()) break;  // that was the remainder after the last line end
    // Only the LF of a CR LF belongs to the line end; with bare LF ends the
    // next line's first byte must not be swallowed.
    if (buf[pos] == '\r' && pos + 1 < buf.size() && buf[pos + 1] == '\n') ++pos;
    ++pos;
  }
  const int64_t n = u + b + o;
  auto pct = [](int64_t x, int64_t y) { return x * 100 / y; };
  return (pct(u, n) < 60 && pct(b, n) < 60) || (pct(u, n) >= 60 && pct(ub, u) > 40) ||
         (pct(b, n) >= 60 && pct(bb, b) > 40) || (o > 0 && pct(ob, o) >= 60) ||
         pct(ub + bb, n) >= 60;
}

}  // namespace tamso
