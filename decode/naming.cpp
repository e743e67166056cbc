#include "decode/naming.h"

#include "decode/decoders.h"
#include "decode/fsutil.h"
#include "state/filehelpers.h"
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

// The Shift-JIS form of the filter, for names that decode from ISO-2022-JP:
// a lead byte keeps its trail byte. A lead byte without a valid trail byte
// is dropped, so no separator or control byte can ride in behind it.
std::string SafeSjisName(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (IsSjisLeadByte(c)) {
      if (i + 1 < text.size() && IsTrailByte(static_cast<unsigned char>(text[i + 1]))) {
        out.push_back(text[i]);
        out.push_back(text[++i]);
      }
      continue;
    }
    if (c < 0x20 || Forbidden(c) || (c == ' ' && out.empty())) continue;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Upper bound of the UTF-8 length of Shift-JIS text.
size_t Utf8Bound(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      n += 1;
    } else {
      n += 3;
      if (IsSjisLeadByte(c) && i + 1 < s.size()) ++i;
    }
  }
  return n;
}

// Text cut to at most `max` bytes without splitting a two-byte character.
std::string_view CutSjis(std::string_view s, size_t max) {
  size_t i = 0;
  while (i < s.size()) {
    size_t w = IsSjisLeadByte(static_cast<unsigned char>(s[i])) && i + 1 < s.size() ? 2 : 1;
    if (i + w > max) break;
    i += w;
  }
  return s.substr(0, i);
}

// The file system takes names of up to 255 bytes (in UTF-8); leave room for
// "_" and a counter. One pass: names from articles can be a whole line long.
void FitName(std::string& stem, std::string& ext) {
  constexpr size_t kRoom = 255 - 12;
  if (ext.size() > 32) ext = std::string(CutSjis(ext, 32));
  const size_t room = kRoom - Utf8Bound(ext);
  size_t i = 0, used = 0;
  while (i < stem.size()) {
    const unsigned char c = static_cast<unsigned char>(stem[i]);
    const size_t width = IsSjisLeadByte(c) && i + 1 < stem.size() ? 2 : 1;
    const size_t bound = c < 0x80 ? 1 : 3;
    if (used + bound > room) break;
    used += bound;
    i += width;
  }
  stem.resize(i);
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
  // Japanese names stay apart: the filter keeps whole Shift-JIS characters.
  auto dir = [](std::string_view name) {
    return "/" + OrFallback(SafeSjisName(DecodeEncodedWords(name)));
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

std::string UniqueOutputName(std::string_view dir, std::string_view name,
                             std::string_view sniffed_ext) {
  std::string n;
  if (FindNoCase(name, "ISO") != std::string_view::npos &&
      name.find("2022") != std::string_view::npos) {
    n = OrFallback(SafeSjisName(DecodeEncodedWords(name)));
  } else {
    n = SafeName(name);
  }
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
  if (stem.empty()) stem = std::string(kFallbackStem);
  FitName(stem, ext);

  // The name from the article joins the path here, in the file system's form.
  stem = SjisToUtf8(stem);
  ext = SjisToUtf8(ext);
  std::string d = dir.empty() ? std::string() : WithTrailingBackslash(dir);
  if (d.size() <= 1 || !IsDirectory(std::string_view(d).substr(0, d.size() - 1)))
    d = FilePlacesOfThisProgram().state_dir;
  std::string path = d + stem + ext;
  const std::string sep = stem.back() == '_' ? "" : "_";
  for (unsigned long i = 0; PathExists(path); ++i) path = d + stem + sep + std::to_string(i) + ext;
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
