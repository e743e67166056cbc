/*
 * Parses an NZB document, an XML list of files and their message parts, into an NzbDocument using
 * expat. A Reader carries the parse state across expat's start, end and text callbacks: each file
 * and segment is built up while its element is open and stored when its end tag arrives. The first
 * problem found stops the parser, and ParseNzb reports it with the line number. Nesting depth,
 * attribute and text lengths, file and segment counts and the input size are all bounded. LoadNzb
 * reads a file and hands it to ParseNzb, and NzbFileName turns a file's subject into a safe local
 * name.
 */
#include "receive/nzb.h"

#include <expat.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "decode/naming.h"
#include "state/filehelpers.h"
#include "state/sjis.h"

namespace tamso {

namespace {

// Elements nested deeper than this fail the whole document.
constexpr int kMaxDepth = 32;
// A segment's bytes attribute above 2^40 fails the document.
constexpr uint64_t kMaxDeclaredBytes = uint64_t{1} << 40;
// RFC 5536 allows 250 octets for a Message-ID.
constexpr size_t kMaxMessageId = 250;
// Longer names are cut from the front, so the end of the name, where the extension is, survives.
constexpr size_t kMaxNameBytes = 200;

// Drops a namespace prefix, so "x:segment" is handled like "segment".
std::string_view LocalName(const XML_Char* name) {
  std::string_view n(name);
  const size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Digits only, so callers trim first, and no sign is accepted. Twenty digits is the longest
// uint64_t; from_chars still rejects "18446744073709551616" as out of range.
bool ParseDecimal(std::string_view text, uint64_t max, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value <= max;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' ||
                        s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A Message-ID goes into a command line: printable ASCII only, no brackets
// inside, bounded.
bool CleanMessageId(std::string_view text, std::string& id) {
  // One leading "<" and one trailing ">" are stripped, so "<a@b>" becomes "a@b". Any bracket left
  // inside is rejected below.
  text = Trim(text);
  if (!text.empty() && text.front() == '<') text.remove_prefix(1);
  if (!text.empty() && text.back() == '>') text.remove_suffix(1);
  if (text.empty() || text.size() > kMaxMessageId) return false;
  for (char c : text)
    if (c < 0x21 || c > 0x7E || c == '<' || c == '>') return false;
  id.assign(text);
  return true;
}

// Shared state of the expat callbacks: `file` and `segment` are filled while their elements are
// open and moved into `doc` at their end tags.
struct Reader {
  XML_Parser parser = nullptr;
  NzbDocument doc;
  std::string error;  // UTF-8 until the end
  int depth = 0;
  bool in_nzb = false;
  bool in_file = false;
  // Never reset, so kNzbMaxSegments bounds the segments of the whole document, not of one file.
  size_t segment_count = 0;
  NzbFile file;
  // Text of the <segment> or <group> being read.
  enum class Capture { kNone, kSegment, kGroup, kPassword } capture = Capture::kNone;
  std::string text;
  NzbSegment segment;

  // Only the first reason is kept. XML_StopParser makes XML_Parse return an error, and ParseNzb
  // then prefers this text over expat's.
  void Fail(std::string why) {
    if (!error.empty()) return;
    error = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }

  void Start(const XML_Char* raw, const XML_Char** atts) {
    if (++depth > kMaxDepth) return Fail("入れ子が深すぎます");
    // Every element's attributes are checked, including elements the reader ignores.
    for (const XML_Char** a = atts; *a; a += 2)
      if (std::strlen(a[1]) > kNzbMaxText) return Fail("属性が長すぎます");
    const std::string_view name = LocalName(raw);
    if (name == "nzb") {
      in_nzb = true;
    } else if (name == "file" && in_nzb && !in_file) {
      if (doc.files.size() >= kNzbMaxFiles) return Fail("file が多すぎます");
      in_file = true;
      file = NzbFile{};
      for (const XML_Char** a = atts; *a; a += 2) {
        const std::string_view key = LocalName(a[0]);
        if (key == "subject") file.subject = a[1];
        if (key == "poster") file.poster = a[1];
      }
    } else if (name == "meta" && in_nzb && !in_file) {
      for (const XML_Char** a = atts; *a; a += 2)
        if (LocalName(a[0]) == "type" && std::string_view(a[1]) == "password") {
          capture = Capture::kPassword;
          text.clear();
        }
    } else if (name == "group" && in_file) {
      capture = Capture::kGroup;
      text.clear();
    } else if (name == "segment" && in_file) {
      // Counted before the segment is parsed, so a document with too many segments stops at the
      // first segment over the limit.
      if (++segment_count > kNzbMaxSegments)
        return Fail("segment が多すぎます（上限 " + std::to_string(kNzbMaxSegments) + "）");
      segment = NzbSegment{};
      bool numbered = false;
      for (const XML_Char** a = atts; *a; a += 2) {
        const std::string_view key = LocalName(a[0]);
        uint64_t v = 0;
        if (key == "number") {
          // Parts are numbered from 1, so "0" is rejected just like a non-number.
          if (!ParseDecimal(Trim(a[1]), kNzbMaxPartNumber, v) || v == 0)
            return Fail(std::string("segment の number が不正です: ") + a[1]);
          segment.number = static_cast<uint32_t>(v);
          numbered = true;
        } else if (key == "bytes") {
          if (!ParseDecimal(Trim(a[1]), kMaxDeclaredBytes, v))
            return Fail(std::string("segment の bytes が不正です: ") + a[1]);
          segment.bytes = v;
        }
      }
      // A segment without a number fails the document. Bytes is optional and stays 0 when absent.
      if (!numbered) return Fail("segment に number がありません");
      capture = Capture::kSegment;
      text.clear();
    }
  }

  void End(const XML_Char* raw) {
    --depth;
    const std::string_view name = LocalName(raw);
    if (name == "segment" && capture == Capture::kSegment) {
      capture = Capture::kNone;
      // Checked at the end tag because expat may deliver the text in several pieces.
      if (!CleanMessageId(text, segment.message_id)) return Fail("Message-ID が不正です");
      file.segments.push_back(std::move(segment));
    } else if (name == "meta" && capture == Capture::kPassword) {
      capture = Capture::kNone;
      // The first one counts.
      if (doc.password.empty()) doc.password = Trim(text);
    } else if (name == "group" && capture == Capture::kGroup) {
      capture = Capture::kNone;
      const std::string_view g = Trim(text);
      if (!g.empty()) file.groups.emplace_back(g);
    } else if (name == "file" && in_file) {
      in_file = false;
      auto& s = file.segments;
      // A stable sort keeps equal numbers in document order, so std::unique keeps the entry listed
      // first.
      std::stable_sort(s.begin(), s.end(), [](const NzbSegment& a, const NzbSegment& b) {
        return a.number < b.number;
      });
      // A number listed twice is one part: the first entry holds.
      s.erase(std::unique(s.begin(), s.end(),
                          [](const NzbSegment& a, const NzbSegment& b) {
                            return a.number == b.number;
                          }),
              s.end());
      // A file with no segments is left out. If every file is left out, ParseNzb fails at the end.
      if (s.empty()) return;  // nothing to fetch
      file.name = NzbFileName(file.subject);
      doc.files.push_back(std::move(file));
    } else if (name == "nzb") {
      in_nzb = false;
    }
  }

  // Text outside a captured element is ignored. The captured pieces together may not exceed
  // kNzbMaxText.
  void Text(const XML_Char* s, int len) {
    if (capture == Capture::kNone) return;
    if (text.size() + static_cast<size_t>(len) > kNzbMaxText) return Fail("文字列が長すぎます");
    text.append(s, static_cast<size_t>(len));
  }
};

extern "C" {
// Plain functions with C linkage for expat, each forwarding to the Reader passed as user data.
void OnStart(void* user, const XML_Char* name, const XML_Char** atts) {
  static_cast<Reader*>(user)->Start(name, atts);
}
void OnEnd(void* user, const XML_Char* name) { static_cast<Reader*>(user)->End(name); }
void OnText(void* user, const XML_Char* s, int len) { static_cast<Reader*>(user)->Text(s, len); }
// Entities are how a document makes itself a billion times larger or reads
// files of the machine: none may be declared, and no DTD subset is read.
void OnEntityDecl(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                  const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<Reader*>(user)->Fail("エンティティ宣言は受け付けません");
}
// A DOCTYPE without an internal subset is accepted.
void OnDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*,
               int has_internal_subset) {
  if (has_internal_subset) static_cast<Reader*>(user)->Fail("DTD の内部サブセットは受け付けません");
}
void OnSkippedEntity(void* user, const XML_Char*, int) {
  static_cast<Reader*>(user)->Fail("未定義のエンティティがあります");
}
}

}  // namespace

// A quoted name wins, so `[1/3] "pic.jpg" yEnc (1/5)` gives "pic.jpg". Without quotes, or with
// empty ones, the subject is cut at " yEnc" and at its last "(", so "pic.jpg yEnc (1/5)" also
// gives "pic.jpg".
std::string NzbFileName(std::string_view subject) {
  std::string_view name = subject;
  const size_t open = subject.find('"');
  const size_t close = open == std::string_view::npos ? open : subject.find('"', open + 1);
  if (close != std::string_view::npos && close > open + 1) {
    name = subject.substr(open + 1, close - open - 1);
  } else {
    const size_t yenc = name.find(" yEnc");
    if (yenc != std::string_view::npos) name = name.substr(0, yenc);
    const size_t count = name.rfind('(');
    // With count > 0, a subject that begins with "(" is not cut to nothing.
    if (count != std::string_view::npos && count > 0) name = name.substr(0, count);
    name = Trim(name);
  }
  // Through the same filter as a name found in an article: no separator, no
  // "..", nothing outside printable ASCII.
  std::string safe = SafeName(Utf8ToSjis(name));
  if (safe.size() > kMaxNameBytes) safe.erase(0, safe.size() - kMaxNameBytes);
  while (!safe.empty() && safe.front() == ' ') safe.erase(0, 1);
  while (!safe.empty() && (safe.back() == ' ' || safe.back() == '.')) safe.pop_back();
  // No hidden file, and never "." or "..".
  if (safe.empty() || safe.front() == '.') safe.insert(0, kFallbackStem);
  return safe;
}

// `out` is reset first, so a failed parse leaves it empty.
bool ParseNzb(std::string_view xml, NzbDocument& out, std::string& error) {
  out = NzbDocument{};
  error.clear();
  // A line of 0 adds no line number to the message.
  auto fail = [&](const std::string& why, unsigned long line) {
    error = "NZB ファイルを読めません: " + why +
            (line ? "（" + std::to_string(line) + " 行目）" : std::string());
    return false;
  };
  if (xml.size() > kNzbMaxBytes) return fail("ファイルが大きすぎます", 0);

  Reader r;
  r.parser = XML_ParserCreate(nullptr);
  if (!r.parser) return fail("メモリが足りません", 0);
  struct Free {
    XML_Parser p;
    ~Free() { XML_ParserFree(p); }
  } free_parser{r.parser};
  XML_SetUserData(r.parser, &r);
  XML_SetElementHandler(r.parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(r.parser, OnText);
  XML_SetEntityDeclHandler(r.parser, OnEntityDecl);
  XML_SetStartDoctypeDeclHandler(r.parser, OnDoctype);
  XML_SetSkippedEntityHandler(r.parser, OnSkippedEntity);
  XML_SetParamEntityParsing(r.parser, XML_PARAM_ENTITY_PARSING_NEVER);

  // Fed in pieces: XML_Parse takes an int length.
  constexpr size_t kPiece = 1 << 20;
  bool ok = true;
  size_t at = 0;
  do {
    // Empty input still runs the loop once, with n = 0 and last = true, so expat itself reports
    // the missing root element.
    const size_t n = std::min(kPiece, xml.size() - at);
    const bool last = at + n == xml.size();
    if (XML_Parse(r.parser, xml.data() + at, static_cast<int>(n), last) != XML_STATUS_OK) {
      ok = false;
      break;
    }
    at += n;
  } while (at < xml.size());
  // Reader errors are checked first because a stop by Fail also makes XML_Parse fail, and the
  // reader's reason is the more useful one.
  const unsigned long line = XML_GetCurrentLineNumber(r.parser);
  if (!r.error.empty()) return fail(r.error, line);
  if (!ok)
    return fail(std::string("XML の誤り: ") + XML_ErrorString(XML_GetErrorCode(r.parser)), line);
  // A document that parses but lists no file with segments is still a failure.
  if (r.doc.files.empty()) return fail("取得するファイルがありません", 0);
  out = std::move(r.doc);
  return true;
}

bool LoadNzb(const std::string& path, NzbDocument& out, std::string& error) {
  out = NzbDocument{};
  struct stat st{};
  // An oversized regular file is refused before it is read into memory. If stat fails, the file is
  // still read, and ParseNzb's own size check still applies.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > kNzbMaxBytes) {
    error = "NZB ファイルを読めません: ファイルが大きすぎます: " + path;
    return false;
  }
  std::string bytes;
  if (!ReadFileContents(path, bytes)) {
    error = "NZB ファイルを読めません: " + path;
    return false;
  }
  return ParseNzb(bytes, out, error);
}

}  // namespace tamso
