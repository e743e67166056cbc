#include "decode/naming.h"

#include <algorithm>
#include <map>

#include "decode/all_dec.h"
#include "decode/decoders.h"
#include "state/filehelpers.h"
#include "state/fsbasics.h"
#include "state/places.h"
#include "state/sjis.h"

namespace tamso {
namespace {

bool Forbidden(unsigned char c) {
  switch (c) {
    case '\\': case '/': case ':': case ';': case ',': case '*':
    case '?': case '<': case '>': case '|': case '"':
      return true;
    default:
      return false;
  }
}

bool IsTrailByte(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC); }

std::string OrFallback(std::string s) {
  if (s.empty() || s == "." || s == "..") return std::string(kFallbackStem);
  return s;
}

// The filter for names in UTF-8 (every name from an article is turned into
// UTF-8 first): characters are kept whole; control characters, the
// forbidden bytes and leading blanks go.
std::string SafeUtf8Name(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8CharLength(text, i);
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::string_view ch = text.substr(i, n);
    i += n;
    if (n == 1 && c >= 0x80) continue;  // not a character
    if (c < 0x20 || c == 0x7F || Forbidden(c) || (c == ' ' && out.empty())) continue;
    if (c == 0xC2 && static_cast<unsigned char>(ch[1]) < 0xA0) continue;  // C1 controls
    out.append(ch);
  }
  return out;
}

// Text cut to at most `max` bytes without splitting a character.
std::string_view CutUtf8(std::string_view s, size_t max) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = Utf8CharLength(s, i);
    if (i + n > max) break;
    i += n;
  }
  return s.substr(0, i);
}

// The file system takes names of up to 255 bytes; leave room for "_" and a
// counter. One pass: names from articles can be a whole line long.
void FitName(std::string& stem, std::string& ext) {
  constexpr size_t kRoom = 255 - 12;
  if (ext.size() > 32) ext = std::string(CutUtf8(ext, 32));
  stem = std::string(CutUtf8(stem, kRoom - ext.size()));
}

}  // namespace

std::string SafeName(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A Shift-JIS character vanishes whole: its second byte may look like ASCII.
    if (IsSjisLeadByte(c) && i + 1 < text.size() && IsTrailByte(static_cast<unsigned char>(text[i + 1]))) {
      ++i;
      continue;
    }
    if (c < 0x20 || c > 0x7E || Forbidden(c) || (c == ' ' && out.empty())) continue;
    out.push_back(static_cast<char>(c));
  }
  return OrFallback(std::move(out));
}

namespace {

bool IsTokenByte(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && c != '=' && c != ';' && c != '"' && c != ':' && c != ',';
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One parameter's pieces: the plain value, the RFC 2231 extended value
// ("name*"), and numbered continuations ("name*0", "name*1*", ...).
struct Param {
  std::string plain;
  bool has_plain = false;
  std::string extended;
  bool has_extended = false;
  std::map<int, std::pair<std::string, bool>> pieces;  // number -> value, encoded
};

// "charset'language'bytes" of an extended value, as article bytes: UTF-8
// when the charset converts, else the bytes themselves.
std::string ExtendedValue(std::string_view v) {
  const size_t q1 = v.find('\'');
  const size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return PercentDecode(v);
  const std::string bytes = PercentDecode(v.substr(q2 + 1));
  std::string utf8;
  if (q1 > 0 && CharsetToUtf8(v.substr(0, q1), bytes, utf8)) return utf8;
  return bytes;
}

// The value of a parameter, or empty.
std::string ParamValue(const Param& p) {
  if (p.pieces.empty()) return p.has_extended ? ExtendedValue(p.extended) : p.plain;
  // Continuations count up from 0 without a gap; an encoded first piece
  // names the charset of all, and its escapes are decoded with theirs.
  const bool extended = p.pieces.begin()->first == 0 && p.pieces.begin()->second.second;
  std::string joined;
  int want = 0;
  for (const auto& [n, piece] : p.pieces) {
    if (n != want++) break;
    const auto& [value, encoded] = piece;
    if (extended && !encoded) {
      for (char c : value) joined += c == '%' ? std::string("%25") : std::string(1, c);
    } else {
      joined += extended || !encoded ? value : PercentDecode(value);
    }
  }
  return extended ? ExtendedValue(joined) : joined;
}

}  // namespace

std::string MimeFileName(std::string_view header) {
  constexpr size_t kMaxValue = 4096;
  constexpr int kMaxPieces = 256;
  Param filename, name;
  size_t i = 0;
  while (i < header.size()) {
    // An attribute: a token right before "=".
    while (i < header.size() && !IsTokenByte(header[i])) ++i;
    const size_t a = i;
    while (i < header.size() && IsTokenByte(header[i])) ++i;
    const std::string_view attr = header.substr(a, i - a);
    if (i >= header.size() || header[i] != '=') {
      // Not a parameter (a header name, a media type): on to the next ";".
      while (i < header.size() && header[i] != ';' && header[i] != '\n') ++i;
      continue;
    }
    ++i;
    std::string value;
    if (i < header.size() && header[i] == '"') {
      for (++i; i < header.size() && header[i] != '"'; ++i) {
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        if (header[i] == '\r' || header[i] == '\n') continue;  // folded
        if (value.size() < kMaxValue) value.push_back(header[i]);
      }
      ++i;
    } else {
      const size_t v = i;
      while (i < header.size() && header[i] != ';' && header[i] != '\r' && header[i] != '\n' &&
             header[i] != ' ' && header[i] != '\t')
        ++i;
      value = std::string(header.substr(v, std::min(i - v, kMaxValue)));
    }
    Param* p = nullptr;
    std::string_view rest;
    if (StartsNoCase(attr, "FILENAME")) {
      p = &filename;
      rest = attr.substr(8);
    } else if (StartsNoCase(attr, "NAME")) {
      p = &name;
      rest = attr.substr(4);
    }
    if (!p) continue;
    if (rest.empty()) {
      if (!p->has_plain) p->plain = std::move(value), p->has_plain = true;
    } else if (rest == "*") {
      if (!p->has_extended) p->extended = std::move(value), p->has_extended = true;
    } else if (rest[0] == '*') {
      std::string_view number = rest.substr(1);
      const bool encoded = number.ends_with('*');
      if (encoded) number.remove_suffix(1);
      const int n = number.empty() || number.size() > 3 || !IsDigits(number) ? -1 : ToIntOrZero(number);
      if (n >= 0 && n < kMaxPieces && !p->pieces.contains(n)) p->pieces[n] = {std::move(value), encoded};
    }
  }
  // The attachment's own file name before the type's name.
  std::string v = ParamValue(filename);
  if (v.empty()) v = ParamValue(name);
  return v;
}

std::string ExtractAddress(std::string_view s) {
  const size_t at = s.find('@');
  if (at == std::string_view::npos) return {};
  size_t from = 0;
  for (size_t i = at; i-- > 0;) {
    if (s[i] == '<' || s[i] == '"') {
      from = i + 1;
      break;
    }
  }
  return std::string(s.substr(from));
}

std::string PosterDirName(std::string_view line, bool user_part) {
  // Japanese names stay apart: the filter keeps every character.
  auto dir = [](std::string_view name) {
    std::string safe = SafeUtf8Name(NameToUtf8(name));
    // No hidden directory either: a poster called ".ssh" must not reach the
    // one in an output directory that is $HOME.
    safe.erase(0, safe.find_first_not_of('.'));
    return "/" + OrFallback(std::move(safe));
  };
  if (!user_part && line.find('"') != std::string_view::npos) {
    const size_t q1 = line.find('"');
    const size_t q2 = line.find('"', q1 + 1);
    if (q2 == std::string_view::npos) return {};
    return dir(line.substr(q1 + 1, q2 - q1 - 1));
  }
  const std::string address = ExtractAddress(line.size() > 6 ? line.substr(6) : std::string_view());
  const size_t at = address.find('@');
  if (at == std::string::npos) return {};
  return dir(std::string_view(address).substr(0, at));
}

std::string OutputFileName(std::string_view name, std::string_view sniffed_ext) {
  const std::string n = OrFallback(SafeUtf8Name(NameToUtf8(name)));
  // The whole name up to its last dot: "movie.part01.rar" and
  // "backup.tar.gz" keep what tells them apart.
  std::string stem, ext;
  const size_t dot = n.rfind('.');
  if (dot != std::string::npos) {
    stem = n.substr(0, dot);
    ext = n.substr(dot);
  } else {
    stem = n;
    ext = std::string(sniffed_ext);
  }
  // No hidden file: a name like ".bashrc.local" must not reach the one in
  // an output directory that is $HOME.
  stem.erase(0, stem.find_first_not_of('.'));
  if (stem.empty()) stem = std::string(kFallbackStem);
  // Nor one of Tamso's own: the fallback stem goes before it, and an
  // extension of its own (".sep", ".yset") gets "_" after it.
  if (IsOwnFileName(stem + ext)) {
    stem.insert(0, kFallbackStem);
    if (IsOwnFileName(stem + ext)) ext += '_';
  }
  FitName(stem, ext);
  return stem + ext;
}

std::string UniqueOutputName(std::string_view dir, std::string_view name,
                             std::string_view sniffed_ext, const std::vector<std::string>& taken) {
  return UniqueOutputName(dir, name, sniffed_ext, [&](const std::string& path) {
    return std::find(taken.begin(), taken.end(), path) != taken.end();
  });
}

std::string UniqueOutputName(std::string_view dir, std::string_view name,
                             std::string_view sniffed_ext,
                             const std::function<bool(const std::string&)>& taken) {
  const std::string file = OutputFileName(name, sniffed_ext);
  const size_t dot = file.rfind('.');
  const std::string stem = file.substr(0, dot), ext = dot == std::string::npos ? "" : file.substr(dot);
  // A directory that is missing stays the target: the write then fails and
  // says so, rather than putting the file somewhere the user never chose.
  const std::string d = dir.empty() ? FilePlacesOfThisProgram().state_dir : WithTrailingBackslash(dir);
  std::string path = d + stem + ext;
  const std::string sep = stem.back() == '_' ? "" : "_";
  auto used = [&] {
    return PathExists(path) || (taken && taken(path));
  };
  for (unsigned long i = 0; used(); ++i) path = d + stem + sep + std::to_string(i) + ext;
  return path;
}

bool ShouldWriteDecoded(std::string_view path, size_t size) {
  std::string_view file = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  const size_t dot = file.rfind('.');
  if (dot == std::string_view::npos) return size > 3000;
  if (StartsNoCase(file.substr(dot), ".HTM")) return false;
  return true;
}

bool CreatePath(std::string_view path) {
  auto level = [](std::string_view p) {
    if (p.empty() || p == "/") return true;  // the root is never created
    if (!PathExists(p)) MakeDirectory(p);
    return IsDirectory(p);
  };
  for (size_t i = 0; i < path.size(); ++i)
    if (path[i] == '/' && i > 0 && !level(path.substr(0, i))) return false;
  if (!path.empty() && path.back() != '/') return level(path);
  return true;
}

}  // namespace tamso
