#include "decode/decoders.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "decode/lines.h"

namespace tamso {
namespace {

constexpr unsigned char kEsc = 27;

inline unsigned char Up(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

inline uint32_t UuValue(unsigned char c) { return (c - 32u) & 63u; }

// The base64 alphabet's values; every other byte keeps its own value.
constexpr std::array<uint8_t, 256> MakeBase64Table() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<uint8_t>(i);
    t['a' + i] = static_cast<uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<uint8_t>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  return t;
}
constexpr std::array<uint8_t, 256> kBase64 = MakeBase64Table();

// Decodes one uuencoded line (CRs and LF already removed). Returns false when
// the count is 0, which ends the data. `dst` has room for 63 bytes.
inline bool UuLine(const unsigned char* s, size_t len, char*& dst) {
  uint32_t count = UuValue(s[0]);
  if (count == 0) return false;
  const unsigned char* g = s + 1;
  size_t avail = len - 1;
  size_t full = count / 3;
  if (avail >= 4 * ((count + 2) / 3)) {
    for (size_t k = 0; k < full; ++k, g += 4) {
      uint32_t v = UuValue(g[0]) << 18 | UuValue(g[1]) << 12 | UuValue(g[2]) << 6 | UuValue(g[3]);
      dst[0] = static_cast<char>(v >> 16);
      dst[1] = static_cast<char>(v >> 8);
      dst[2] = static_cast<char>(v);
      dst += 3;
    }
    count -= static_cast<uint32_t>(full * 3);
    if (count > 0) {
      uint32_t v = UuValue(g[0]) << 18 | UuValue(g[1]) << 12 | UuValue(g[2]) << 6 | UuValue(g[3]);
      *dst++ = static_cast<char>(v >> 16);
      if (count > 1) *dst++ = static_cast<char>(v >> 8);
    }
    return true;
  }
  // Short line: missing characters count as blanks (value 0).
  size_t i = 0;
  auto at = [&](size_t k) -> uint32_t { return k < avail ? UuValue(g[k]) : 0; };
  while (count > 0) {
    uint32_t v = at(i) << 18 | at(i + 1) << 12 | at(i + 2) << 6 | at(i + 3);
    *dst++ = static_cast<char>(v >> 16);
    if (count > 1) *dst++ = static_cast<char>(v >> 8);
    if (count > 2) *dst++ = static_cast<char>(v);
    count = count > 3 ? count - 3 : 0;
    i += 4;
  }
  return true;
}

}  // namespace

std::string UpperAscii(std::string_view text) {
  std::string s(text);
  for (char& c : s) c = static_cast<char>(Up(static_cast<unsigned char>(c)));
  return s;
}

size_t FindNoCase(std::string_view hay, std::string_view needle, size_t from) {
  if (needle.empty()) return from <= hay.size() ? from : std::string_view::npos;
  if (hay.size() < needle.size()) return std::string_view::npos;
  auto at = [](std::string_view s, size_t i) { return Up(static_cast<unsigned char>(s[i])); };
  if (needle.size() <= 16) {
    const unsigned char first = at(needle, 0);
    const size_t last = hay.size() - needle.size();
    for (size_t i = from; i <= last; ++i) {
      if (at(hay, i) != first) continue;
      size_t k = 1;
      while (k < needle.size() && at(hay, i + k) == at(needle, k)) ++k;
      if (k == needle.size()) return i;
    }
    return std::string_view::npos;
  }
  // Long needles come from articles (multipart boundaries): Knuth-Morris-Pratt,
  // so that a crafted boundary cannot make the scan quadratic.
  std::vector<size_t> border(needle.size(), 0);
  for (size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && at(needle, i) != at(needle, k)) k = border[k - 1];
    if (at(needle, i) == at(needle, k)) ++k;
    border[i] = k;
  }
  for (size_t i = from, k = 0; i < hay.size(); ++i) {
    while (k > 0 && at(hay, i) != at(needle, k)) k = border[k - 1];
    if (at(hay, i) == at(needle, k)) ++k;
    if (k == needle.size()) return i + 1 - k;
  }
  return std::string_view::npos;
}

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (Up(static_cast<unsigned char>(text[i])) != Up(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

size_t UuDecodeLine(std::string_view line, char* dst, bool& more) {
  if (line.empty()) return 0;
  char* o = dst;
  more = UuLine(reinterpret_cast<const unsigned char*>(line.data()), line.size(), o);
  return static_cast<size_t>(o - dst);
}

void UuDecode(std::string_view in, std::string& out) {
  size_t pos = 0, used = out.size();
  std::string_view line;
  bool more = true;
  out.resize(used + in.size() / 4 * 3 + 64);
  while (more && NextLine(in, pos, line)) {
    if (out.size() - used < 64) out.resize(out.size() * 2);
    used += UuDecodeLine(line, out.data() + used, more);
  }
  out.resize(used);
}

namespace {

// Whole groups of p[0, n) into dst; a group starting with "=" ends the data.
size_t Base64Groups(const unsigned char* p, size_t n, char* dst, bool& ended) {
  char* o = dst;
  for (size_t i = 0; i + 4 <= n; i += 4) {
    const unsigned char c0 = p[i], c1 = p[i + 1], c2 = p[i + 2], c3 = p[i + 3];
    if (c0 == '=') {
      ended = true;
      break;
    }
    const int pad = c3 == '=' ? (c2 == '=' ? 2 : 1) : 0;
    const uint32_t q0 = kBase64[c0], q1 = kBase64[c1], q2 = kBase64[c2], q3 = kBase64[c3];
    o[0] = static_cast<char>((q0 * 4 + q1 / 16) & 255);
    o[1] = static_cast<char>((q1 * 16 + q2 / 4) & 255);
    o[2] = static_cast<char>((q2 * 64 | (q3 & 63)) & 255);
    o += 3 - pad;
  }
  return static_cast<size_t>(o - dst);
}

}  // namespace

size_t Base64Stream::Feed(std::string_view text, char* out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), written = 0;
  if (ended_) return 0;
  if (have_ > 0) {
    while (have_ < 4 && n > 0) {
      pending_[have_++] = *p++;
      --n;
    }
    if (have_ < 4) return 0;
    written = Base64Groups(pending_, 4, out, ended_);
    have_ = 0;
    if (ended_) return written;
  }
  const size_t whole = n / 4 * 4;
  written += Base64Groups(p, whole, out + written, ended_);
  if (!ended_)
    for (size_t i = whole; i < n; ++i) pending_[have_++] = p[i];
  return written;
}

size_t Base64Stream::Finish(char* out) {
  if (ended_ || have_ == 0 || pending_[0] == '=') return 0;
  // Short last group, zero-filled: a zero byte has value 0.
  for (size_t i = have_; i < 4; ++i) pending_[i] = 0;
  have_ = 0;
  return Base64Groups(pending_, 4, out, ended_);
}

void Base64Decode(std::string_view in, std::string& out) {
  const size_t used = out.size();
  out.resize(used + in.size() + 6);
  Base64Stream s;
  size_t n = s.Feed(in, out.data() + used);
  n += s.Finish(out.data() + used + n);
  out.resize(used + n);
}

std::string SniffImageType(std::string_view data) {
  if (data.size() >= 3 && data.substr(0, 3) == "GIF") return ".gif";
  if (data.size() >= 10 && data.substr(6, 4) == "JFIF") return ".jpg";
  return {};
}

std::string JisToSjis(std::string_view text, JisMode mode) {
  std::string decoded;
  std::string_view in = text;
  if (mode == JisMode::kBase64) {
    Base64Decode(text, decoded);
    if (decoded.size() > 2048) decoded.resize(2048);
    in = decoded;
  }
  std::string out;
  out.reserve(in.size());
  bool kanji = false;
  size_t i = 0;
  const size_t n = in.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == kEsc && i + 1 < n && (in[i + 1] == '$' || in[i + 1] == '(')) {
      kanji = in[i + 1] == '$';
      i += 3;
      continue;
    }
    if (kanji) {
      if (c < 33 || c > 126) {
        if (c == ' ') out.push_back(' ');
        kanji = false;
        ++i;
        continue;
      }
      if (i + 1 >= n) break;  // half a character at the end
      const unsigned j1 = c, j2 = static_cast<unsigned char>(in[i + 1]);
      unsigned s2 = (j1 & 1) ? (j2 + 31) & 255 : (j2 + 125) & 255;
      if (s2 >= 127) s2 = (s2 + 1) & 255;
      unsigned s1 = (j1 - 33) / 2 + 129;
      if (s1 > 159) s1 += 64;
      out.push_back(static_cast<char>(s1));
      out.push_back(static_cast<char>(s2));
      i += 2;
      continue;
    }
    if (c >= 32 && c <= 126) out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

std::string DecodeEncodedWords(std::string_view text) {
  if (text.empty()) return {};
  if (FindNoCase(text, "=?ISO") == std::string_view::npos) {
    if (text.find("\x1b$") != std::string_view::npos) return JisToSjis(text, JisMode::kRaw);
    return std::string(text);
  }
  constexpr size_t kIntro = 16;  // length of "=?ISO-2022-JP?B?"
  constexpr size_t kMax = 2048;
  std::string settled;  // text before the working part that no step touches again
  std::string t(text);
  for (;;) {
    size_t p = FindNoCase(t, "=?ISO");
    if (p == std::string::npos) break;
    // Keep the last bytes of the prefix in the working text: a later
    // conversion may complete an introducer that begins in them.
    if (p > 4) {
      settled.append(t, 0, p - 4);
      t.erase(0, p - 4);
      p = 4;
    }
    const size_t start = p + kIntro;
    std::string_view payload;
    if (start < t.size()) {
      payload = std::string_view(t).substr(start, kMax);
      size_t q = payload.find("?=");
      payload = payload.substr(0, q != std::string_view::npos ? q : kMax - 1);
    }
    // The closing "?=" is looked for after the introducer, so that a "?="
    // before it cannot bring the same introducer back for ever.
    const size_t r = start < t.size() ? t.find("?=", start) : std::string::npos;
    // The blank or line break after "?=" goes (it separates adjacent
    // words); any other byte there is text and stays.
    size_t rest = r == std::string::npos ? t.size() : r + 2;
    if (rest < t.size() && (t[rest] == ' ' || t[rest] == '\t' || t[rest] == '\r' || t[rest] == '\n'))
      ++rest;
    std::string next = t.substr(0, p);
    if (payload.empty()) {
      if (rest < t.size()) next.append(t, rest, kMax);
    } else if (r == std::string::npos) {
      next += DecodeEncodedWords(payload);
    } else {
      next += JisToSjis(payload, JisMode::kBase64);
      if (rest < t.size()) next.append(t, rest, kMax);
    }
    t = std::move(next);
  }
  settled += t;
  return settled;
}

}  // namespace tamso
