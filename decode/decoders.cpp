#include "decode/decoders.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "decode/lines.h"
#include "state/sjis.h"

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

namespace {

// What header text becomes: stored Shift-JIS, or UTF-8 for display or for
// a file name. They differ in the raw bytes that are none of the charsets
// DetectCharset knows: kept as they are (old Shift-JIS text), shown as
// Shift-JIS, or dropped from a name.
enum class HeaderTarget { kSjis, kDisplay, kName };

bool IsLinearSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One RFC 2047 word "=?charset?B|Q?text?=" at text[at], or false.
struct MimeWord {
  std::string_view charset;
  char encoding = 0;
  std::string_view payload;
  size_t end = 0;  // just after "?="
};

bool ParseMimeWord(std::string_view t, size_t at, MimeWord& w) {
  if (t.substr(at, 2) != "=?") return false;
  const size_t q1 = t.find('?', at + 2);
  if (q1 == std::string_view::npos || q1 == at + 2 || q1 - at > 64 || q1 + 3 > t.size() ||
      t[q1 + 2] != '?')
    return false;
  w.charset = t.substr(at + 2, q1 - at - 2);
  w.encoding = static_cast<char>(Up(static_cast<unsigned char>(t[q1 + 1])));
  if (w.encoding != 'B' && w.encoding != 'Q') return false;
  // Words are short; a long search per "=?" would make crafted text quadratic.
  const size_t close = t.substr(0, q1 + 3 + 4096).find("?=", q1 + 3);
  if (close == std::string_view::npos) return false;
  w.payload = t.substr(q1 + 3, close - q1 - 3);
  for (char c : w.payload)
    if (IsLinearSpace(c)) return false;
  for (char c : w.charset)
    if (IsLinearSpace(c)) return false;
  w.end = close + 2;
  return true;
}

std::string WordBytes(const MimeWord& w) {
  std::string out;
  if (w.encoding == 'B') {
    Base64Decode(w.payload, out);
    return out;
  }
  for (size_t i = 0; i < w.payload.size(); ++i) {
    const char c = w.payload[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=' && i + 2 < w.payload.size() && HexValue(w.payload[i + 1]) >= 0 &&
               HexValue(w.payload[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(w.payload[i + 1]) * 16 + HexValue(w.payload[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool IsJisCharset(std::string_view charset) { return StartsNoCase(charset, "ISO-2022-JP"); }

// UTF-8 with every byte that is not part of a character shown as U+FFFD.
std::string MarkInvalidUtf8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8CharLength(s, i);
    if (n == 1 && static_cast<unsigned char>(s[i]) >= 0x80)
      out += "\xEF\xBF\xBD";
    else
      out.append(s, i, n);
    i += n;
  }
  return out;
}

std::string FromSjis(std::string_view sjis, HeaderTarget target) {
  return target == HeaderTarget::kSjis ? std::string(sjis) : SjisToUtf8(sjis);
}

// Encoded words of every charset but ISO-2022-JP, whose words keep their
// own older rule. Adjacent words join without the space between them, and
// their bytes join before conversion: a character may be split across two.
std::string DecodeMimeWords(std::string_view t, HeaderTarget target) {
  if (t.find("=?") == std::string_view::npos) return std::string(t);
  std::string out;
  std::string bytes;     // of the pending run of adjacent words
  std::string charset;   // of that run
  auto flush = [&] {
    if (charset.empty()) return;
    std::string utf8;
    if (!CharsetToUtf8(charset, bytes, utf8)) utf8 = MarkInvalidUtf8(bytes);
    out += target == HeaderTarget::kSjis ? Utf8ToSjisMarked(utf8) : utf8;
    bytes.clear();
    charset.clear();
  };
  size_t i = 0;
  while (i < t.size()) {
    MimeWord w;
    const size_t at = t.find("=?", i);
    if (at == std::string_view::npos) break;
    if (!ParseMimeWord(t, at, w) || IsJisCharset(w.charset)) {
      flush();
      out.append(t, i, at + 2 - i);
      i = at + 2;
      continue;
    }
    // Only blanks and line breaks between two words: they go.
    bool adjacent = !charset.empty();
    for (size_t k = i; adjacent && k < at; ++k) adjacent = IsLinearSpace(t[k]);
    if (!adjacent || !SameTextNoCase(charset, w.charset)) {
      flush();
      out.append(t, i, at - i);
    }
    charset.assign(w.charset);
    bytes += WordBytes(w);
    i = w.end;
  }
  flush();
  out.append(t, std::min(i, t.size()));
  return out;
}

// Encoded words and JIS in text whose raw bytes are already in the target's form.
std::string DecodeWords(std::string t, HeaderTarget target) {
  t = DecodeMimeWords(t, target);
  if (FindNoCase(t, "=?ISO") == std::string::npos) {
    if (t.find("\x1b$") != std::string::npos) return FromSjis(JisToSjis(t, JisMode::kRaw), target);
    return t;
  }
  constexpr size_t kIntro = 16;  // length of "=?ISO-2022-JP?B?"
  constexpr size_t kMax = 2048;
  std::string settled;  // text before the working part that no step touches again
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
      next += DecodeWords(std::string(payload), target);
    } else {
      next += FromSjis(JisToSjis(payload, JisMode::kBase64), target);
      if (rest < t.size()) next.append(t, rest, kMax);
    }
    t = std::move(next);
  }
  settled += t;
  // A cut made above may split a character of UTF-8 text.
  return target == HeaderTarget::kSjis ? settled : MarkInvalidUtf8(settled);
}

std::string DecodeHeaderText(std::string_view text, HeaderTarget target) {
  if (text.empty()) return {};
  // The raw bytes outside encoded words, by what they are.
  switch (target) {
    case HeaderTarget::kSjis:
      if (const TextCharset charset = DetectCharset(text);
          charset == TextCharset::kUtf8 || charset == TextCharset::kEucJp)
        return DecodeWords(Utf8ToSjisMarked(ArticleTextToUtf8(text)), target);
      return DecodeWords(std::string(text), target);
    case HeaderTarget::kDisplay:
      return DecodeWords(ArticleTextToDisplay(text), target);
    case HeaderTarget::kName:
      break;
  }
  return DecodeWords(ArticleTextToUtf8(text), target);
}

}  // namespace

std::string DecodeEncodedWords(std::string_view text) {
  return DecodeHeaderText(text, HeaderTarget::kSjis);
}

std::string HeaderToUtf8(std::string_view text) {
  return DecodeHeaderText(text, HeaderTarget::kDisplay);
}

std::string NameToUtf8(std::string_view name) { return DecodeHeaderText(name, HeaderTarget::kName); }

}  // namespace tamso
