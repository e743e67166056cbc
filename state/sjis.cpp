#include "state/sjis.h"

#include <iconv.h>

#include <cerrno>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>

namespace tamso {
namespace {

class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Runs the input through iconv into `out`. At a sequence it cannot convert,
// `bad(src, left)` either steps past it (true) or ends the run (false).
template <typename OnBad>
bool Run(const Iconv& cd, std::string_view in, std::string& out, OnBad bad) {
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  char buf[4096];
  while (left > 0) {
    char* dst = buf;
    size_t room = sizeof buf;
    const size_t r = iconv(cd.get(), &src, &left, &dst, &room);
    out.append(buf, dst - buf);
    if (r == static_cast<size_t>(-1) && errno != E2BIG && !bad(src, left)) return false;
  }
  return true;
}

// Converts with iconv, replacing each unconvertible sequence by `bad` and
// skipping one byte of input, or one UTF-8 character.
std::string Convert(const char* to, const char* from, std::string_view in, std::string_view bad,
                    bool utf8_input) {
  // Opening a converter reads its tables: the two fixed pairs stay open.
  thread_local std::map<std::pair<std::string, std::string>, std::unique_ptr<Iconv>> open;
  std::unique_ptr<Iconv>& slot = open[{to, from}];
  if (!slot) slot = std::make_unique<Iconv>(to, from);
  const Iconv& cd = *slot;
  if (!cd.ok()) return std::string(in);
  iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);  // the initial state
  std::string out;
  out.reserve(in.size() * 3 / 2 + 8);
  Run(cd, in, out, [&](char*& src, size_t& left) {
    // EILSEQ or EINVAL: drop one character of input and mark it.
    const size_t skip = utf8_input ? Utf8CharLength(std::string_view(src, left), 0) : 1;
    src += skip;
    left -= skip;
    out.append(bad);
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    return true;
  });
  return out;
}

// The whole text converted, or false at the first byte that does not.
bool ConvertStrict(const char* to, const char* from, std::string_view in, std::string& out) {
  Iconv cd(to, from);
  if (!cd.ok()) return false;
  out.clear();
  if (!Run(cd, in, out, [](char*&, size_t&) { return false; })) return false;
  // A stateful charset ends in its initial state.
  char buf[64];
  char* dst = buf;
  size_t room = sizeof buf;
  if (iconv(cd.get(), nullptr, nullptr, &dst, &room) == static_cast<size_t>(-1)) return false;
  out.append(buf, dst - buf);
  return true;
}

bool AllAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool HasSjisDoubleByte(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (IsSjisLeadByte(static_cast<unsigned char>(s[i]))) return true;
  }
  return false;
}

unsigned char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

bool SameCharset(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(static_cast<unsigned char>(a[i])) != Lower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

size_t Utf8CharLength(std::string_view t, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(t[k]); };
  const unsigned char c = at(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return 1;
  }
  if (i + n > t.size()) return 1;
  if (at(i + 1) < lo || at(i + 1) > hi) return 1;
  for (size_t k = 2; k < n; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 1;
  return n;
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8CharLength(s, i);
    if (n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return false;
    i += n;
  }
  return true;
}

std::string SjisToUtf8(std::string_view sjis) {
  return Convert("UTF-8", "CP932", sjis, "\xEF\xBF\xBD", false);
}

std::string Utf8ToSjis(std::string_view utf8) { return Convert("CP932", "UTF-8", utf8, "?", true); }

const std::string& operator""_sj(const char* utf8, size_t size) {
  // A literal lives as long as the program: its text can be the key.
  thread_local std::unordered_map<std::string_view, std::string> converted;
  const std::string_view text(utf8, size);
  auto it = converted.find(text);
  if (it == converted.end()) it = converted.emplace(text, Utf8ToSjis(text)).first;
  return it->second;
}

std::string Utf8ToSjisMarked(std::string_view utf8) {
  return Convert("CP932", "UTF-8", utf8, kSjisStandIn, true);
}

TextCharset DetectCharset(std::string_view bytes) {
  if (AllAscii(bytes)) return TextCharset::kAscii;
  if (IsValidUtf8(bytes)) return TextCharset::kUtf8;
  std::string scratch;
  if (ConvertStrict("UTF-8", "CP932", bytes, scratch))
    return HasSjisDoubleByte(bytes) ? TextCharset::kSjis : TextCharset::kUnknown;
  // Every non-ASCII byte of EUC-JP belongs to a multibyte character.
  if (ConvertStrict("UTF-8", "EUC-JP", bytes, scratch)) return TextCharset::kEucJp;
  return TextCharset::kUnknown;
}

std::string ArticleTextToUtf8(std::string_view bytes) {
  switch (DetectCharset(bytes)) {
    case TextCharset::kAscii:
    case TextCharset::kUtf8:
      return std::string(bytes);
    case TextCharset::kSjis:
      return SjisToUtf8(bytes);
    case TextCharset::kEucJp: {
      std::string out;
      ConvertStrict("UTF-8", "EUC-JP", bytes, out);
      return out;
    }
    case TextCharset::kUnknown:
      break;
  }
  std::string out;
  for (char c : bytes)
    if (static_cast<unsigned char>(c) < 0x80) out.push_back(c);
  return out;
}

std::string ArticleTextToDisplay(std::string_view bytes) {
  return DetectCharset(bytes) == TextCharset::kUnknown ? SjisToUtf8(bytes) : ArticleTextToUtf8(bytes);
}

std::vector<std::string> SplitDisplayWidth(std::string_view utf8, size_t width) {
  std::vector<std::string> pieces(1);
  size_t used = 0;
  for (size_t i = 0; i < utf8.size();) {
    const size_t n = Utf8CharLength(utf8, i);
    // U+FF61..U+FF9F, half-width katakana, is EF BD A1..EF BE 9F.
    const bool half = n == 3 && static_cast<unsigned char>(utf8[i]) == 0xEF &&
                      ((static_cast<unsigned char>(utf8[i + 1]) == 0xBD &&
                        static_cast<unsigned char>(utf8[i + 2]) >= 0xA1) ||
                       (static_cast<unsigned char>(utf8[i + 1]) == 0xBE &&
                        static_cast<unsigned char>(utf8[i + 2]) <= 0x9F));
    const size_t w = n == 1 || half ? 1 : 2;
    if (used + w > width) {
      pieces.emplace_back();
      used = 0;
    }
    pieces.back().append(utf8, i, n);
    used += w;
    i += n;
  }
  return pieces;
}

bool CharsetToUtf8(std::string_view charset, std::string_view bytes, std::string& utf8) {
  // RFC 2231 lets a language follow the charset in an encoded word.
  charset = charset.substr(0, charset.find('*'));
  // Names from articles reach iconv_open: only plain charset names do.
  if (charset.empty() || charset.size() > 40) return false;
  for (char c : charset) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == ':';
    if (!plain) return false;
  }
  if (SameCharset(charset, "UTF-8") || SameCharset(charset, "UTF8") ||
      SameCharset(charset, "US-ASCII")) {
    if (!IsValidUtf8(bytes)) return false;
    utf8.assign(bytes);
    return true;
  }
  std::string from(charset);
  // The Windows forms of the Japanese charsets are what posters send under these names.
  if (SameCharset(charset, "Shift_JIS") || SameCharset(charset, "SJIS") ||
      SameCharset(charset, "x-sjis") || SameCharset(charset, "Windows-31J"))
    from = "CP932";
  std::string out;
  if (!ConvertStrict("UTF-8", from.c_str(), bytes, out) || !IsValidUtf8(out)) return false;
  utf8 = std::move(out);
  return true;
}

}  // namespace tamso
