#include "state/sjis.h"

#include <iconv.h>

#include <cerrno>

namespace tamso {
namespace {

// Converts with iconv, replacing each unconvertible sequence by `bad` and
// skipping `skip` input bytes (one byte, or one UTF-8 character).
std::string Convert(const char* to, const char* from, std::string_view in, std::string_view bad,
                    bool utf8_input) {
  std::string out;
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(in);
  out.reserve(in.size() * 3 / 2 + 8);
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  char buf[4096];
  while (left > 0) {
    char* dst = buf;
    size_t room = sizeof buf;
    size_t r = iconv(cd, &src, &left, &dst, &room);
    out.append(buf, dst - buf);
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL: drop one character of input and mark it.
    size_t skip = 1;
    if (utf8_input) {
      unsigned char c = static_cast<unsigned char>(*src);
      if (c >= 0xF0) skip = 4;
      else if (c >= 0xE0) skip = 3;
      else if (c >= 0xC0) skip = 2;
      if (skip > left) skip = left;
    }
    src += skip;
    left -= skip;
    out.append(bad);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::string SjisToUtf8(std::string_view sjis) {
  return Convert("UTF-8", "CP932", sjis, "\xEF\xBF\xBD", false);
}

std::string Utf8ToSjis(std::string_view utf8) { return Convert("CP932", "UTF-8", utf8, "?", true); }

}  // namespace tamso
