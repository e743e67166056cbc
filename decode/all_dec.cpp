#include "decode/all_dec.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "decode/lines.h"
#include "decode/yenc.h"
#include "state/durable.h"
#include "state/filehelpers.h"
#include "state/sjis.h"

namespace tamso {
namespace {

constexpr auto kPumpInterval = std::chrono::milliseconds(5);
// Multipart bodies nest; deeper levels than any real posting are not entered.
constexpr int kMaxDepth = 16;
// yEnc lines are decoded into a staging buffer and leave it in pieces of this size.
constexpr size_t kStage = 256 * 1024;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "end", or "en" right before the line end (the last byte of a file
// without final line end used to be lost). A uuencoded line of 37 bytes
// (count "E") may begin with "END" too: at its full length of 53 or more
// characters it is data, not the end.
bool IsEndLine(std::string_view c) {
  if (c.size() >= 53 && c[0] == 'E') return false;
  return StartsNoCase(c, "END") || (c.size() == 2 && StartsNoCase(c, "EN"));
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

void ParseLastPartNumber(std::string_view s, int& n, int& m) {
  n = m = 0;
  for (size_t close = s.rfind(')'); close != std::string_view::npos && close > 0;
       close = s.rfind(')', close - 1)) {
    const size_t open = s.rfind('(', close);
    if (open == std::string_view::npos) return;
    const std::string_view seg = s.substr(open + 1, close - open - 1);
    const size_t slash = seg.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == seg.size()) continue;
    const std::string_view a = seg.substr(0, slash), b = seg.substr(slash + 1);
    if (!IsDigits(a) || !IsDigits(b)) continue;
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
  std::string_view content;
  if (!NextLine(buf.bytes(), buf.position, content)) return false;
  line.assign(content);
  line += "\r\n";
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
    // A Subject line is converted already; converting its Shift-JIS again
    // could take it for another charset.
    out = line.subject ? std::string(line.content()) : DecodeEncodedWords(line.content());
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
  if (IsYencBegin(line)) {
    value = std::string(line);
    return LineKind::kYenc;
  }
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
  // A name parameter: quoted, or in the RFC 2231 form name*=, name*0*=, ...
  if (FindNoCase(line, "NAME") != std::string_view::npos &&
      line.find('=') != std::string_view::npos &&
      (line.find('"') != std::string_view::npos || FindNoCase(line, "NAME*") != std::string_view::npos)) {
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

// A decoded file written as it is decoded: named when its first bytes (for
// the image test) or all of them (for the save rule) are known, then
// written in chunks. Nothing is left behind unless Finish succeeds.
class TDecode::Output {
 public:
  Output(TDecode& owner, const std::string& dir, std::string_view name)
      : owner_(owner), dir_(dir), name_(name), w_(owner.sink_->NewOutput()) {}

  // Room is taken from the output a block at a time: a decoded line costs
  // no call to it.
  char* Reserve(size_t n) {
    if (room_ < n) {
      Hand();
      room_ = std::max(n, kBlock);
      at_ = w_->Reserve(room_);
    }
    return at_;
  }
  void Write(std::string_view bytes) {
    if (bytes.empty()) return;  // an empty view may have no data at all
    std::memcpy(Reserve(bytes.size()), bytes.data(), bytes.size());
    Commit(bytes.size());
  }
  void Commit(size_t k) {
    total_ += k;
    at_ += k;
    room_ -= k;
    held_ += k;
  }

  // `whole`: the encoding ended as it should; otherwise nothing is kept.
  bool Finish(bool whole, std::string& last_path, std::string& list) {
    Hand();
    if (!whole) {
      w_->Abandon();
      return false;
    }
    if (path_.empty()) {
      if (total_ == 0) {
        // An empty attachment is kept only under a name with an extension.
        const std::string path = owner_.FreeName(dir_, name_, "");
        const size_t slash = path.rfind('/');
        if (path.find('.', slash == std::string::npos ? 0 : slash) == std::string::npos)
          return false;
      }
      Open();
    }
    if (skipping_) {
      owner_.Record(path_, DecodedFile::State::kSkipped, {}, last_path, list);
      return true;
    }
    if (!failed_ && w_->Finish()) {
      owner_.Record(path_, DecodedFile::State::kWritten, {}, last_path, list);
      return true;
    }
    owner_.Record(path_, DecodedFile::State::kFailed, w_->error(), last_path, list);
    return false;
  }

  uint64_t total() const { return total_; }

 private:
  static constexpr size_t kNameAfter = 64 * 1024;  // far above the save rule's 3000
  static constexpr size_t kBlock = 16 * 1024;

  // The bytes committed in the block go to the output.
  void Hand() {
    const size_t k = held_;
    held_ = room_ = 0;
    if (skipping_ || failed_) {
      w_->Discard();
      return;
    }
    w_->Commit(k);
    if (path_.empty() && w_->buffered().size() >= kNameAfter) Open();
  }

  void Open() {
    path_ = owner_.FreeName(dir_, name_, SniffImageType(w_->buffered()));
    skipping_ = !ShouldWriteDecoded(path_, total_);
    // A file that cannot be made takes no more bytes: they would pile up.
    if (skipping_ || !w_->Create(path_)) {
      failed_ = !skipping_;
      w_->Discard();
    }
  }

  TDecode& owner_;
  const std::string& dir_;
  std::string name_;
  std::string path_;
  std::unique_ptr<DecodedOutput> w_;
  char* at_ = nullptr;  // the block's free room
  size_t room_ = 0;
  size_t held_ = 0;  // committed in the block, not yet handed over
  uint64_t total_ = 0;
  bool skipping_ = false;
  bool failed_ = false;
};

void TDecode::Settle() {
  std::string error;
  if (!sink_->Settle(error)) {
    write_errors_.push_back(error);
    info_ += "WRITE FAILED " + error;
  }
}

void TDecode::Record(const std::string& path, DecodedFile::State state, const std::string& error,
                     std::string& last_path, std::string& list) {
  list += " " + path;
  last_path = path;
  named_.push_back(path);
  files_.push_back(DecodedFile{path, state, error});
  if (state == DecodedFile::State::kFailed) {
    write_errors_.push_back(path + ": " + error);
    info_ += "WRITE FAILED " + path;
  }
}

void TDecode::Warn(std::string text) {
  info_ += text;
  warnings_.push_back(std::move(text));
}

bool TDecode::SaveDecoded(const std::string& dir, std::string_view name, std::string_view data,
                          std::string& last_path, std::string& list) {
  Output out(*this, dir, name);
  out.Write(data);
  const size_t failed = write_errors_.size();
  out.Finish(true, last_path, list);
  Settle();
  return write_errors_.size() == failed;
}

bool TDecode::DecodeArticle(ArticleBuffer& buf, std::string_view out_dir, bool user_part,
                            bool per_poster, bool loose, std::string& last_path,
                            std::string& list, std::string& info) {
  last_path.clear();
  DecodeLines(buf, std::string(out_dir), user_part, per_poster, loose, last_path, list);
  Settle();
  info = info_;
  return true;
}

bool TDecode::DecodeUu(ArticleBuffer& buf, const std::string& d, std::string_view name,
                       std::string& last_path, std::string& list) {
  info_ += "BEGIN found";
  Output out(*this, d, name);
  const std::string_view text = buf.bytes();
  std::string_view c;
  bool ended = false, more = true;
  while (NextLine(text, buf.position, c)) {
    MaybePump(c.size());
    if (IsEndLine(c)) {
      ended = true;
      break;
    }
    if (more && !c.empty()) {
      const size_t room = 4 * 64;  // a count character announces at most 63 bytes
      char* dst = out.Reserve(room);
      const size_t got = UuDecodeLine(c, dst, more);
      out.Commit(got);
    }
  }
  // Without its end line the block is cut: nothing is written.
  return out.Finish(ended, last_path, list);
}

bool TDecode::DecodeBase64(ArticleBuffer& buf, const std::string& d, std::string_view found,
                           std::string_view header_line, std::string& last_path,
                           std::string& list) {
  // The name parameters may stand anywhere in the rest of the part's
  // header, folded over lines: the header is read whole first.
  std::string header(header_line);
  ArticleLine line;
  while (ReadArticleLine(buf, line) && !line.empty()) {
    if (header.size() < 64 * 1024) header += "\r\n" + std::string(line.content());
  }
  std::string name = MimeFileName(header);
  if (name.empty()) name = found;
  info_ += "NAME= found " + name;
  PartName = name;
  Output out(*this, d, name);
  const std::string_view text = buf.bytes();
  std::string_view c;
  Base64Stream b64;
  bool closed = false;  // an empty line after the data
  while (NextLine(text, buf.position, c)) {
    MaybePump(c.size());
    if (c.empty()) {
      closed = true;
      break;
    }
    out.Commit(b64.Feed(c, out.Reserve(c.size() + 3)));
  }
  out.Commit(b64.Finish(out.Reserve(3)));
  // A waiting part's data that runs to the end of the article may be cut.
  return out.Finish(closed || !waiting_part_, last_path, list);
}

bool TDecode::DecodeLines(ArticleBuffer& buf, std::string d, bool user_part, bool per_poster,
                          bool loose, std::string& last_path, std::string& list) {
  buf.position = 0;
  ArticleLine line;
  std::string value;
  // After a uuencoded or yEnc block, further blocks of the same article are
  // decoded too (a read article is never fetched again); only their own
  // begin lines count then, not the looser MIME hints.
  bool blocks = false, decoded = false;
  while (ReadArticleLine(buf, line)) {
    if (per_poster && StartsNoCase(line.text, "FROM")) {
      const std::string sub = PosterDirName(line.content(), user_part);
      if (!sub.empty()) {
        // A poster directory that cannot be made keeps d.
        std::string poster = sink_->PosterDir(d, sub);
        if (!poster.empty()) d = std::move(poster);
      }
    }
    const LineKind kind = ClassifyLine(line.content(), loose, value);
    if (blocks && kind != LineKind::kYenc && kind != LineKind::kUuBegin) continue;
    switch (kind) {
      case LineKind::kNone:
        continue;
      case LineKind::kYenc:
      case LineKind::kUuBegin: {
        const bool ok = kind == LineKind::kYenc ? DecodeYenc(buf, d, value, last_path, list)
                                                : DecodeUu(buf, d, value, last_path, list);
        // A part of a posting waiting for its set leaves its data unread.
        if (!ok && kind == LineKind::kYenc) return decoded;
        decoded |= ok;
        blocks = true;
        continue;
      }
      case LineKind::kBase64:
        return DecodeBase64(buf, d, value, std::string(line.content()), last_path, list);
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
        // Each part is lent to the nested scan as a view of this buffer.
        const std::string_view text = buf.bytes();
        for (;;) {
          const size_t start = buf.position;
          size_t end = start;
          bool delimiter = false;
          std::string_view c;
          while (NextLine(text, buf.position, c)) {
            MaybePump(c.size());
            if (FindNoCase(c, boundary) != std::string_view::npos) {
              delimiter = true;
              break;
            }
            end = buf.position;
          }
          if (!delimiter) return true;  // the text after the closing delimiter
          if (depth_ >= kMaxDepth) continue;
          ArticleBuffer part;
          part.Borrow(text.substr(start, end - start));
          part.unstuffed = buf.unstuffed;
          ++depth_;
          std::string part_last;
          DecodeLines(part, d, user_part, per_poster, loose, part_last, list);
          --depth_;
          if (!part_last.empty()) last_path = part_last;
        }
      }
    }
  }
  return decoded;
}

bool TDecode::DecodeYenc(ArticleBuffer& buf, const std::string& d, std::string_view begin_line,
                         std::string& last_path, std::string& list) {
  uint64_t part = 0, total = 0;
  const bool multi = YencNumber(begin_line, "part", part) &&
                     !(YencNumber(begin_line, "total", total) && total == 1 && part == 1);
  if (multi) return DecodeYencSet(buf, d, std::string(begin_line), last_path, list);

  std::string_view name;
  YencParam(begin_line, "name", name);
  info_ += "YENC found " + std::string(name);
  uint64_t size = 0;
  const bool has_size = YencNumber(begin_line, "size", size);
  Output out(*this, d, name);
  const std::string_view text = buf.bytes();
  std::string_view c, end_line;
  bool escape = false, ended = false;
  uint32_t crc = 0;
  // Lines are decoded into the staging buffer; the CRC and the file take
  // them in large pieces.
  size_t staged = 0;
  auto flush = [&] {
    crc = Crc32(crc, std::string_view(staging_.data(), staged));
    out.Write(std::string_view(staging_.data(), staged));
    staged = 0;
  };
  for (;;) {
    if (DecodeYencData(buf, staged, escape)) {
      if (staged >= kStage) flush();
      continue;
    }
    if (!NextLine(text, buf.position, c)) break;
    if (c.starts_with("=yend")) {
      ended = true;
      end_line = c;
      break;
    }
    if (c.starts_with("=ypart ")) continue;
    DecodeYencLine(buf, c, staged, escape);
  }
  flush();
  // A waiting part keeps nothing that did not end; an article decoded on its
  // own keeps what it has, and says what is wrong with it.
  if (!ended && waiting_part_) return out.Finish(false, last_path, list);
  const std::string label = " (" + DecodeEncodedWords(name) + ")";  // memo text: Shift-JIS
  if (!ended) Warn("yEnc without =yend" + label);
  uint64_t end_size = 0;
  if ((has_size && out.total() != size) ||
      (ended && YencNumber(end_line, "size", end_size) && end_size != out.total()))
    Warn("yEnc size mismatch: " + std::to_string(out.total()) + " bytes" + label);
  uint32_t want = 0;
  if (ended && (YencCrc(end_line, "crc32", want) || YencCrc(end_line, "pcrc32", want)) &&
      want != crc)
    Warn("yEnc CRC mismatch" + label);
  return out.Finish(true, last_path, list);
}

bool TDecode::DecodeYencData(ArticleBuffer& buf, size_t& staged, bool& escape) {
  const size_t from = buf.position;
  YencDecodeBody(buf.bytes(), buf.position, kStage, staging_, staged, escape, !buf.unstuffed);
  MaybePump(buf.position - from);
  return buf.position != from;
}

void TDecode::DecodeYencLine(const ArticleBuffer& buf, std::string_view line, size_t& staged,
                             bool& escape) {
  if (staging_.size() < staged + line.size() + 16) staging_.resize(staged + line.size() + 16 + kStage);
  staged += YencDecodeLine(line, staging_.data() + staged, escape, !buf.unstuffed);
}

struct TDecode::YencPart {
  uint64_t begin = 0, end = 0;  // 1-based, inclusive, as written
  uint32_t crc = 0;
  bool whole = false;  // every announced byte came, and its =yend
};

bool TDecode::DecodeYencSet(ArticleBuffer& buf, const std::string& d, std::string begin_line,
                            std::string& last_path, std::string& list) {
  std::string_view name_view;
  YencParam(begin_line, "name", name_view);
  const std::string name(name_view);
  info_ += "YENC parts found " + name;
  // One part alone is never the whole file.
  if (waiting_part_) return false;
  uint64_t size = 0;
  const bool has_size = YencNumber(begin_line, "size", size);
  const std::string label = " (" + DecodeEncodedWords(name) + ")";  // memo text: Shift-JIS

  const std::unique_ptr<DecodedOutput> w = sink_->NewOutput();
  std::string path;
  bool skipping = false, failed = false;
  std::vector<YencPart> parts;
  bool file_crc_known = false;
  uint32_t file_crc = 0;
  const std::string_view text = buf.bytes();
  std::string_view c;
  for (;;) {
    uint64_t begin = 0, end = 0;
    const size_t at_part = buf.position;
    const bool has_part_line = NextLine(text, buf.position, c) && c.starts_with("=ypart ");
    if (!has_part_line) buf.position = at_part;
    // A genuine set is never larger than its encoded text: a declared size
    // beyond that would only make a huge sparse file of a few bytes.
    bool valid = has_part_line && has_size && YencNumber(c, "begin", begin) &&
                 YencNumber(c, "end", end) && begin >= 1 && begin <= end && end <= size &&
                 end <= text.size();
    for (const YencPart& p : parts)
      if (valid && p.begin == begin) valid = false;  // a duplicate adds nothing
    if (!valid) Warn("yEnc part refused" + label);
    const uint64_t want = valid ? end - begin + 1 : 0;
    uint64_t done = 0, extra = 0;
    uint32_t crc = 0;
    size_t staged = 0;
    // Decoded bytes go to their place in the file, never past the part's end.
    auto flush = [&] {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(staged, want - done));
      extra += staged - n;
      crc = Crc32(crc, std::string_view(staging_.data(), n));
      if (n > 0 && path.empty()) {
        path = FreeName(d, name, SniffImageType(std::string_view(staging_.data(), n)));
        skipping = !ShouldWriteDecoded(path, size);
        if (!skipping && !w->Create(path)) failed = true;
      }
      if (n > 0 && !skipping && !failed &&
          !w->WriteAt(begin - 1 + done, std::string_view(staging_.data(), n)))
        failed = true;
      done += n;
      staged = 0;
    };
    bool ended = false, escape = false;
    std::string_view end_line;
    for (;;) {
      if (DecodeYencData(buf, staged, escape)) {
        if (!valid) staged = 0;
        if (staged >= kStage) flush();
        continue;
      }
      const size_t at = buf.position;
      if (!NextLine(text, buf.position, c)) break;
      if (c.starts_with("=yend")) {
        ended = true;
        end_line = c;
        break;
      }
      if (IsYencBegin(c)) {  // the next part began before this one ended
        buf.position = at;
        break;
      }
      if (valid) DecodeYencLine(buf, c, staged, escape);
    }
    if (valid) {
      flush();
      uint32_t want_crc = 0;
      const bool whole = ended && done == want && extra == 0;
      if (!whole) Warn("yEnc part size mismatch" + label);
      if (ended && YencCrc(end_line, "pcrc32", want_crc) && want_crc != crc)
        Warn("yEnc part CRC mismatch" + label);
      if (done > 0) parts.push_back(YencPart{begin, begin + done - 1, crc, whole});
    }
    if (ended && YencCrc(end_line, "crc32", file_crc)) file_crc_known = true;
    // On to the next part of the set.
    bool next = false;
    while (!next && NextLine(text, buf.position, c)) next = IsYencBegin(c);
    if (!next) break;
    begin_line.assign(c);
  }
  if (path.empty()) return false;
  std::sort(parts.begin(), parts.end(),
            [](const YencPart& a, const YencPart& b) { return a.begin < b.begin; });
  // The file's CRC is made from the parts' in file order; it needs them all.
  bool complete = !parts.empty() && parts.front().begin == 1 && parts.back().end == size;
  for (size_t i = 0; i < parts.size(); ++i)
    if (!parts[i].whole || (i > 0 && parts[i].begin != parts[i - 1].end + 1)) complete = false;
  if (!complete) {
    Warn("yEnc parts missing" + label);
  } else if (file_crc_known) {
    uint32_t crc = parts[0].crc;
    for (size_t i = 1; i < parts.size(); ++i)
      crc = Crc32Combine(crc, parts[i].crc, parts[i].end - parts[i].begin + 1);
    if (crc != file_crc) Warn("yEnc CRC mismatch" + label);
  }
  if (skipping) {
    Record(path, DecodedFile::State::kSkipped, {}, last_path, list);
    return true;
  }
  if (!failed && w->Finish()) {
    Record(path, DecodedFile::State::kWritten, {}, last_path, list);
    return true;
  }
  const std::string error = w->error();
  w->Abandon();
  Record(path, DecodedFile::State::kFailed, error, last_path, list);
  return false;
}

}  // namespace tamso
