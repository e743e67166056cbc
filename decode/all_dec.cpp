#include "decode/all_dec.h"

#include <climits>
#include <cstring>

#include "decode/fsutil.h"
#include "state/filehelpers.h"

namespace tamso {
namespace {

constexpr auto kPumpInterval = std::chrono::milliseconds(5);
// Multipart bodies nest; deeper levels than any real posting are not entered.
constexpr int kMaxDepth = 16;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "end", or "en" right before the line end (the last byte of a file
// without final line end used to be lost). A uuencoded line of 37 bytes
// (count "E") may begin with "END" too: at its full length of 53 or more
// characters it is data, not the end.
bool IsEndLine(std::string_view c) {
  if (c.size() >= 53 && c[0] == 'E') return false;
  return StartsNoCase(c, "END") || (c.size() == 2 && StartsNoCase(c, "EN"));
}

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

// The last byte of the line that is not below a blank.
char LastPrintable(std::string_view s) {
  for (size_t i = s.size(); i-- > 0;)
    if (static_cast<unsigned char>(s[i]) >= 0x20) return s[i];
  return 0;
}

}  // namespace

void ParsePartNumber(std::string_view s, int& n, int& m) {
  n = m = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '(' && s[i] != '[') continue;
    std::string_view seg = s.substr(i + 1, 100);
    const size_t close = seg.find_first_of(")]");
    if (close != std::string_view::npos) seg = seg.substr(0, close);
    const size_t slash = seg.find('/');
    if (slash == std::string_view::npos || seg.find('/', slash + 1) != std::string_view::npos)
      continue;
    bool digits = true;
    for (size_t k = 0; k < seg.size(); ++k)
      if (k != slash && !IsDigit(seg[k])) digits = false;
    if (!digits) continue;
    const std::string_view a = seg.substr(0, slash), b = seg.substr(slash + 1);
    if (a.empty() || b.empty()) return;
    n = ToIntOrZero(a);
    m = ToIntOrZero(b);
    return;
  }
}

int IsReply(std::string_view s) {
  const size_t lim = std::min<size_t>(10, s.size());
  for (size_t i = 1; i < lim; ++i) {
    if (s[i] != ':') continue;
    std::string rest;
    for (char c : s.substr(i + 1, 100))
      if (c != ' ') rest.push_back(c);
    return StartsNoCase(rest, "RE") ? 1 : 0;
  }
  return 0;
}

std::string ExtractBetween(std::string_view text, std::string_view open, std::string_view close) {
  const size_t a = text.find(open);
  if (a == std::string_view::npos) return {};
  const size_t from = a + open.size();
  const size_t b = text.find(close, from);
  if (b == std::string_view::npos) return {};
  return std::string(text.substr(from, b - from));
}

std::string ExtractNumberAfter(std::string_view text, std::string_view marker) {
  const size_t a = text.find(marker);
  if (a == std::string_view::npos) return {};
  size_t e = a + marker.size();
  const size_t from = e;
  while (e < text.size() && IsDigit(text[e])) ++e;
  return std::string(text.substr(from, e - from));
}

std::string ExtractName(std::string_view line) {
  const size_t p = FindNoCase(line, "NAME");
  if (p != std::string_view::npos) {
    const size_t q1 = line.find('"', p + 4);
    if (q1 != std::string_view::npos) {
      std::string_view v = line.substr(q1 + 1, 255);
      const size_t q2 = v.find('"');
      if (q2 != std::string_view::npos) v = v.substr(0, q2);
      if (!v.empty()) return std::string(v);
    }
  }
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view rest = line.substr(eq + 1);
  return std::string(rest.substr(0, rest.find('\r')));
}

int ToIntOrZero(std::string_view t) {
  size_t i = 0;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    i = 1;
  }
  if (i >= t.size()) return 0;
  long long v = 0;
  for (; i < t.size(); ++i) {
    if (!IsDigit(t[i])) return 0;
    v = v * 10 + (t[i] - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) return 0;
  }
  if (neg) v = -v;
  if (v > INT_MAX || v < INT_MIN) return 0;
  return static_cast<int>(v);
}

bool IsDigits(std::string_view text) {
  for (char c : text)
    if (!IsDigit(c)) return false;
  return true;
}

TDecode::TDecode() : last_pump_(std::chrono::steady_clock::now()) {}

void TDecode::MaybePump(size_t bytes) {
  if (!pump_) return;
  // The clock is read only every few kilobytes: a long article must not
  // spend its time asking for the time either.
  since_check_ += bytes + 64;
  if (since_check_ < 16384) return;
  since_check_ = 0;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_pump_ < kPumpInterval) return;
  pump_();
  last_pump_ = std::chrono::steady_clock::now();
}

bool TDecode::ReadRawLine(ArticleBuffer& buf, std::string& line) {
  const std::string& d = buf.data;
  const size_t pos = buf.position;
  if (pos > d.size() || d.size() - pos < 2) return false;
  const char* s = d.data() + pos;
  const size_t rest = d.size() - pos;
  const size_t i = LineEnd(s, rest);
  line.assign(s, i);
  line += "\r\n";
  size_t next = pos + i;
  if (i < rest) {
    // CR LF and LF CR are one line end; a second CR or LF of the same kind
    // is the next, empty line (files with bare LF ends keep their empty lines).
    const char t = s[i];
    ++next;
    if (next < d.size() && (d[next] == '\r' || d[next] == '\n') && d[next] != t) ++next;
  }
  buf.position = next;
  return true;
}

bool TDecode::ReadArticleLine(ArticleBuffer& buf, ArticleLine& line) {
  if (!ReadRawLine(buf, line.text)) return false;
  line.length = line.text.size();
  line.subject = false;
  if (StartsNoCase(line.text, "SUBJECT")) {
    std::string joined = line.text;
    size_t last = line.length;
    // Parameters continued after ";" (the line ends stay in the text).
    while (joined.size() >= 3 && joined[joined.size() - 3] == ';' && ReadRawLine(buf, peek_)) {
      joined += peek_;
      last = peek_.size();
    }
    // Folded continuation lines lose their first blank.
    for (;;) {
      const size_t save = buf.position;
      if (!ReadRawLine(buf, peek_)) break;
      if (peek_[0] != ' ' && peek_[0] != '\t') {
        buf.position = save;
        break;
      }
      joined.append(peek_, 1);
      last = peek_.size();
    }
    RawHeader = std::move(joined);
    DecodedHeader = DecodeEncodedWords(RawHeader);
    line.text.clear();
    for (char c : DecodedHeader)
      if (c != '\r' && c != '\n' && c != '\t') line.text.push_back(c);
    line.length = last;
    line.subject = true;
  }
  MaybePump(line.length);
  return true;
}

void TDecode::RewindArticle(ArticleBuffer& buf) {
  buf.position = 0;
  ArticleLine line;
  if (!ReadArticleLine(buf, line)) return;
  for (;;) {
    const size_t at = buf.position;
    if (!ReadArticleLine(buf, line)) return;
    if (!line.empty()) {
      buf.position = at;
      return;
    }
  }
}

bool TDecode::FindHeader(ArticleBuffer& buf, std::string_view name, std::string& out) {
  ArticleLine line;
  while (ReadArticleLine(buf, line)) {
    if (!StartsNoCase(line.text, name)) continue;
    out = DecodeEncodedWords(line.content());
    return true;
  }
  return false;
}

bool TDecode::ParsePartial(ArticleBuffer& buf, std::string& key, int& n, int& m) {
  ArticleLine line;
  for (;;) {
    if (!ReadArticleLine(buf, line) || line.empty()) return false;
    if (FindNoCase(line.text, "PARTIAL") != std::string::npos) break;
  }
  std::string text = line.text;
  for (int extra = 0; extra < 5 && LastPrintable(line.text) == ';'; ++extra) {
    if (!ReadArticleLine(buf, line)) return false;
    text += line.text;
  }
  const size_t t = FindNoCase(text, "TOTAL");
  if (t == std::string::npos) return false;
  const std::string total = ExtractNumberAfter(std::string_view(text).substr(t, 1000), "=");
  if (total.empty()) return false;
  const size_t i = FindNoCase(text, "ID");
  if (i == std::string::npos) return false;
  std::string id = ExtractBetween(std::string_view(text).substr(i), "<", ">");
  if (id.empty()) id = ExtractBetween(std::string_view(text).substr(i), "\"", "\"");
  // A line end inside the id would break the state file's line layout.
  std::erase_if(id, [](char c) { return c == '\r' || c == '\n'; });
  if (id.empty()) return false;
  const size_t u = FindNoCase(text, "NUMBER");
  if (u == std::string::npos) return false;
  const std::string number = ExtractNumberAfter(std::string_view(text).substr(u), "=");
  if (number.empty()) return false;
  key = std::move(id);
  m = ToIntOrZero(total);
  n = ToIntOrZero(number);
  return true;
}

int TDecode::ScoreBody(ArticleBuffer& buf) {
  int histogram[100] = {};
  int count = 0;
  bool end_seen = false;
  ArticleLine line;
  for (int k = 0; k < 100 && ReadArticleLine(buf, line); ++k) {
    if (line.length < 100) {
      ++count;
      ++histogram[line.length];
    }
    if (IsEndLine(line.content())) end_seen = true;
  }
  int max = 0;
  for (int len = 61; len <= 78; ++len) max = std::max(max, histogram[len]);
  info_ += "max=" + std::to_string(max) + "cnt=" + std::to_string(count);
  return (count / 3 < max ? 10 : 0) + (end_seen ? 100 : 0);
}

std::string TDecode::SubjectKey(ArticleBuffer& buf) {
  ArticleLine line;
  while (ReadArticleLine(buf, line)) {
    if (!StartsNoCase(line.text, "SUBJECT")) continue;
    const std::string_view s = line.content();
    const size_t dot = s.find('.');
    if (dot == std::string_view::npos) return "UnTitled";
    size_t b = dot;
    while (b > 0 && s[b - 1] != ' ' && s[b - 1] != ')' && s[b - 1] != ']') --b;
    size_t e = dot + 1;
    while (e < s.size() && s[e] != ' ' && s[e] != '(' && s[e] != '[') ++e;
    return std::string(s.substr(b, e - b));
  }
  return "UnTitled";
}

LineKind TDecode::ClassifyLine(std::string_view line, bool loose, std::string& value) {
  value.clear();
  if (StartsNoCase(line, "BEGIN") && line.size() > 6 && IsDigit(line[6])) {
    const std::string_view v = line.substr(6, 100);
    const size_t blank = v.find(' ');
    if (blank != std::string_view::npos)
      for (char c : v.substr(blank + 1))
        if (static_cast<unsigned char>(c) > '\r') value.push_back(c);
    return LineKind::kUuBegin;
  }
  if (FindNoCase(line, "BOUNDARY") != std::string_view::npos) {
    value = ExtractBetween(line, "\"", "\"");
    return LineKind::kMultipart;
  }
  if (FindNoCase(line, "NAME") != std::string_view::npos &&
      line.find('=') != std::string_view::npos && line.find('"') != std::string_view::npos) {
    value = ExtractName(line);
    return LineKind::kBase64;
  }
  if (FindNoCase(line, "BASE64") != std::string_view::npos) {
    value = PartName;
    return LineKind::kBase64;
  }
  if (loose && line.starts_with("--")) {
    value = std::string(line);
    return LineKind::kMultipart;
  }
  return LineKind::kNone;
}

bool TDecode::DecodeArticle(ArticleBuffer& buf, std::string_view out_dir, bool user_part,
                            bool per_poster, bool loose, std::string& last_path,
                            std::string& list, std::string& info) {
  last_path.clear();
  DecodeLines(buf, std::string(out_dir), user_part, per_poster, loose, last_path, list);
  info = info_;
  return true;
}

void TDecode::SaveDecoded(const std::string& dir, std::string_view name, const std::string& data,
                          std::string& last_path, std::string& list) {
  if (data.empty()) return;
  const std::string path = UniqueOutputName(dir, name, SniffImageType(data));
  list += " " + path;
  last_path = path;
  named_.push_back(path);
  if (ShouldWriteDecoded(path, data.size())) WriteNewFile(path, data);
}

bool TDecode::DecodeLines(ArticleBuffer& buf, std::string d, bool user_part, bool per_poster,
                          bool loose, std::string& last_path, std::string& list) {
  buf.position = 0;
  ArticleLine line;
  std::string value;
  while (ReadArticleLine(buf, line)) {
    if (per_poster && StartsNoCase(line.text, "FROM")) {
      const std::string sub = PosterDirName(line.content(), user_part);
      if (!sub.empty()) {
        std::string poster = d;
        if (poster.size() > 1 && poster.back() == '/') poster.pop_back();
        poster += sub;
        if (!PathExists(poster)) MakeDirectory(poster);
        // A poster directory that cannot be made (a file in the way, a name
        // too long) keeps D: a missing directory would send the file to the
        // program's directory, outside the output directory.
        if (IsDirectory(poster)) d = std::move(poster);
      }
    }
    switch (ClassifyLine(line.content(), loose, value)) {
      case LineKind::kNone:
        continue;
      case LineKind::kUuBegin: {
        info_ += "BEGIN found";
        std::string encoded;
        for (;;) {
          if (!ReadArticleLine(buf, line)) return false;  // no end line: nothing written
          const std::string_view c = line.content();
          if (IsEndLine(c)) break;
          encoded.append(c);
          encoded += "\r\n";
        }
        std::string data;
        UuDecode(encoded, data);
        SaveDecoded(d, value, data, last_path, list);
        return true;
      }
      case LineKind::kBase64: {
        info_ += "NAME= found " + value;
        PartName = value;
        while (ReadArticleLine(buf, line) && !line.empty()) {
        }
        std::string encoded;
        while (ReadArticleLine(buf, line) && !line.empty()) encoded.append(line.content());
        std::string data;
        Base64Decode(encoded, data);
        SaveDecoded(d, value, data, last_path, list);
        return true;
      }
      case LineKind::kMultipart: {
        info_ += "BOUND= found " + value;
        // An unquoted boundary gives no value: nothing is decoded, unless
        // loose boundaries let the "--" lines further on split the body.
        if (value.empty()) {
          if (loose) continue;
          return false;
        }
        const std::string boundary = value;
        // A "--" line taken as the boundary (loose) is the first delimiter
        // itself; a header line only declares it.
        bool found = FindNoCase(line.content(), "BOUNDARY") == std::string_view::npos;
        while (!found && ReadArticleLine(buf, line)) {
          const std::string_view c = line.content();
          found = FindNoCase(c, boundary) != std::string_view::npos &&
                  c.find('"') == std::string_view::npos;
        }
        if (!found) return false;
        ArticleBuffer part;
        for (;;) {
          part.data.clear();
          part.position = 0;
          bool delimiter = false;
          while (ReadArticleLine(buf, line)) {
            const std::string_view c = line.content();
            if (FindNoCase(c, boundary) != std::string_view::npos) {
              delimiter = true;
              break;
            }
            part.data.append(c);
            part.data += "\r\n";
          }
          if (!delimiter) return true;  // the text after the closing delimiter
          if (depth_ >= kMaxDepth) continue;
          ++depth_;
          std::string part_last;
          DecodeLines(part, d, user_part, per_poster, loose, part_last, list);
          --depth_;
          if (!part_last.empty()) last_path = part_last;
        }
      }
    }
  }
  return false;
}

}  // namespace tamso
