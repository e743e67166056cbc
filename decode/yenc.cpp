/*
 * Reads the parameters of yEnc header lines and decodes yEnc data lines. YencParam finds a key's
 * raw text, and YencNumber and YencCrc check that text as bounded decimal or hexadecimal.
 * YencDecodeLine subtracts 42 from each byte and 106 from a byte after "=", working 16 bytes at a
 * time until an "=" appears. It carries an "=" that ends a line over to the next call through
 * `escape`.
 */
#include "decode/yenc.h"

#include <cstring>


namespace tamso {
namespace {

// Offsets and sizes above this are no real posting's: a hostile value must
// not make a sparse file of exabytes.
constexpr uint64_t kMaxYencValue = uint64_t{1} << 40;

// Sixteen bytes at a time; plain C++ vectors, so any target compiles them.
typedef unsigned char Bytes16 __attribute__((vector_size(16)));

}  // namespace

// The blank is part of the match, so a line starting "=ybeginx" is not a begin line.
bool IsYencBegin(std::string_view line) { return line.starts_with("=ybegin "); }

bool YencParam(std::string_view line, std::string_view key, std::string_view& value) {
  const size_t name = line.find(" name=");
  std::string_view head = line.substr(0, name);
  if (key == "name") {
    if (name == std::string_view::npos) return false;
    value = line.substr(name + 6);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return true;
  }
  for (size_t at = head.find(key); at != std::string_view::npos; at = head.find(key, at + 1)) {
    const size_t after = at + key.size();
    // A hit counts only when a blank comes before it and "=" after it. In "=ybegin filesize=9
    // size=5" the "size" inside "filesize" is skipped, and the next hit gives "5".
    if (at == 0 || head[at - 1] != ' ' || after >= head.size() || head[after] != '=') continue;
    value = head.substr(after + 1);
    value = value.substr(0, value.find(' '));
    return true;
  }
  return false;
}

bool YencNumber(std::string_view line, std::string_view key, uint64_t& value) {
  std::string_view text;
  // Fifteen digits keep v below 10^15, so the loop cannot overflow before the 2^40 bound is
  // checked.
  if (!YencParam(line, key, text) || text.empty() || text.size() > 15) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > kMaxYencValue) return false;
  value = v;
  return true;
}

bool YencCrc(std::string_view line, std::string_view key, uint32_t& value) {
  std::string_view text;
  if (!YencParam(line, key, text) || text.empty() || text.size() > 8) return false;
  uint32_t v = 0;
  for (char c : text) {
    // OR-ing with 0x20 turns 'A' to 'F' into 'a' to 'f'; eight hex digits fill 32 bits exactly.
    const char u = static_cast<char>(c | 0x20);
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (u >= 'a' && u <= 'f') d = u - 'a' + 10;
    else return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  value = v;
  return true;
}

size_t YencDecodeLine(std::string_view line, char* out, bool& escape, bool undouble_dots) {
  const char* p = line.data();
  const char* const end = p + line.size();
  char* o = out;
  if (undouble_dots && line.size() >= 2 && p[0] == '.' && p[1] == '.') ++p;
  // The previous line ended with "=", so this line's first byte is an escaped one.
  if (escape && p < end) {
    *o++ = static_cast<char>(*p++ - 106);
    escape = false;
  }
  const Bytes16 eq = {'=', '=', '=', '=', '=', '=', '=', '=', '=', '=', '=', '=', '=', '=', '=', '='};
  const Bytes16 off = {42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42};
  while (end - p >= 16) {
    Bytes16 v;
    std::memcpy(&v, p, 16);
    const Bytes16 r = v - off;
    // All 16 bytes are written before the "=" is known; o then advances only past the k bytes
    // before it, and later writes cover the rest.
    std::memcpy(o, &r, 16);  // the room has 16 bytes to spare
    const Bytes16 hit = v == eq;
    uint64_t h[2];
    std::memcpy(h, &hit, 16);
    if ((h[0] | h[1]) == 0) {
      p += 16;
      o += 16;
      continue;
    }
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Each matching lane of hit is 0xFF, so trailing zero bits divided by 8 give the first "=":
    // with the "=" at byte 3, ctz is 24 and k is 3.
    const size_t k = h[0] ? static_cast<size_t>(__builtin_ctzll(h[0])) / 8
                          : 8 + static_cast<size_t>(__builtin_ctzll(h[1])) / 8;
#else
    const size_t k = static_cast<size_t>(static_cast<const char*>(std::memchr(p, '=', 16)) - p);
#endif
    p += k + 1;
    o += k;
    // An "=" as the line's last byte leaves its escape for the next line.
    if (p == end) {
      escape = true;
      return static_cast<size_t>(o - out);
    }
    *o++ = static_cast<char>(*p++ - 106);
  }
  // Fewer than 16 bytes remain and are decoded one at a time.
  while (p < end) {
    const char c = *p++;
    if (c != '=') {
      *o++ = static_cast<char>(c - 42);
    } else if (p == end) {
      escape = true;
    } else {
      *o++ = static_cast<char>(*p++ - 106);
    }
  }
  return static_cast<size_t>(o - out);
}

}  // namespace tamso
