/*
 * Reads and edits an INI file as a list of lines, each kept with its own line end, so saving
 * writes back unchanged bytes exactly. Sections are found by a case-insensitive header match. Keys
 * are found by the text before '=' within that section, skipping ';' comments, and the first match
 * wins. Write changes a value in place, adds a key to an existing section, or appends a new
 * section at the end. Save replaces the file through a link, owner-only.
 */
#include "state/ini.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "state/filehelpers.h"
#include "state/sjis.h"

namespace tamso {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The section name of a header line, or nullopt for any other line.
std::optional<std::string_view> HeaderName(std::string_view line) {
  line = Trim(line);
  if (line.empty() || line.front() != '[') return std::nullopt;
  line.remove_prefix(1);
  size_t close = line.find(']');
  // A header without ']' takes the rest of the line as its name: "[Net" gives "Net"; text after
  // ']' is ignored.
  if (close != std::string_view::npos) line = line.substr(0, close);
  return Trim(line);
}

bool IsComment(std::string_view line) {
  line = Trim(line);
  return !line.empty() && line.front() == ';';
}

bool IsQuote(char c) { return c == '"' || c == '\''; }

bool Quoted(std::string_view v) {
  // Both ends must carry the same quote character: "'a'" counts, while a double quote at one end
  // and a single quote at the other does not.
  return v.size() >= 2 && IsQuote(v.front()) && v.back() == v.front();
}

}  // namespace

bool IniFile::Load(std::string_view path) {
  std::string bytes;
  if (!ReadFileContents(path, bytes)) {
    // An unreadable file still leaves an empty document with CRLF ends, so Write and Save can go
    // on.
    Parse("");
    return false;
  }
  Parse(bytes);
  return true;
}

void IniFile::Parse(std::string_view bytes) {
  lines_.clear();
  newline_ = "\r\n";
  bool newline_seen = false;
  while (!bytes.empty()) {
    size_t lf = bytes.find('\n');
    Line line;
    if (lf == std::string_view::npos) {
      // A last line without an end keeps end empty; Write gives it one before adding anything
      // after it.
      line.text = bytes;
      bytes = {};
    } else {
      // Example: "k=v\r\n" gives text "k=v" and end "\r\n"; a bare LF line gets end "\n".
      size_t text_end = (lf > 0 && bytes[lf - 1] == '\r') ? lf - 1 : lf;
      line.text = bytes.substr(0, text_end);
      line.end = bytes.substr(text_end, lf + 1 - text_end);
      bytes.remove_prefix(lf + 1);
      if (!newline_seen) newline_ = line.end;  // new lines follow the file's style
      newline_seen = true;
    }
    lines_.push_back(std::move(line));
  }
}

const std::string& IniFile::NewLine() const { return newline_; }

long IniFile::FindSection(std::string_view section) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    // Headers are tried in file order, so a repeated section is found only at its first header.
    auto name = HeaderName(lines_[i].text);
    if (name && SameTextNoCase(*name, section)) return static_cast<long>(i);
  }
  return -1;
}

size_t IniFile::SectionEnd(size_t header) const {
  size_t i = header + 1;
  while (i < lines_.size() && !HeaderName(lines_[i].text)) ++i;
  return i;
}

long IniFile::FindKey(size_t header, std::string_view key) const {
  const size_t end = SectionEnd(header);
  for (size_t i = header + 1; i < end; ++i) {
    const std::string& t = lines_[i].text;
    if (IsComment(t)) continue;
    size_t eq = t.find('=');
    if (eq != std::string::npos && SameTextNoCase(Trim(std::string_view(t).substr(0, eq)), key))
      return static_cast<long>(i);
  }
  return -1;
}

std::optional<std::string> IniFile::Read(std::string_view section, std::string_view key) const {
  long header = FindSection(section);
  if (header < 0) return std::nullopt;
  long at = FindKey(static_cast<size_t>(header), key);
  if (at < 0) return std::nullopt;
  std::string_view t = lines_[static_cast<size_t>(at)].text;
  // FindKey returns only lines holding '=', so find never yields npos here.
  std::string_view v = Trim(t.substr(t.find('=') + 1));
  if (Quoted(v)) v = v.substr(1, v.size() - 2);
  // Values longer than kMaxValue bytes are cut to that length.
  if (v.size() > kMaxValue) v = v.substr(0, kMaxValue);
  return std::string(v);
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view fallback) const {
  auto v = Read(section, key);
  return v ? *v : std::string(fallback);
}

int IniFile::ReadInteger(std::string_view section, std::string_view key, int fallback) const {
  auto v = Read(section, key);
  if (!v || v->empty()) return fallback;
  const char* first = v->data();
  const char* last = v->data() + v->size();
  // from_chars takes no leading '+', so one is skipped: "+5" reads 5, while "5x" or "+" gives the
  // fallback.
  if (*first == '+') ++first;
  int value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last) return fallback;
  return value;
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool fallback) const {
  // Any nonzero integer is true; a word such as "yes" is no integer and gives the fallback.
  return ReadInteger(section, key, fallback ? 1 : 0) != 0;
}

void IniFile::Write(std::string_view section, std::string_view key, std::string_view value) {
  // A line break would end the line there and turn the rest into a line of
  // its own (a scrambled password can hold one); the value ends before it.
  value = value.substr(0, std::min(value.find('\n'), value.size()));
  std::string stored(value);
  // Reading drops outer blanks and a CR at the end; quotes keep them.
  if (!value.empty() && (IsBlank(value.front()) || IsBlank(value.back()) || value.back() == '\r' ||
                         Quoted(value)))
    stored = '"' + stored + '"';

  // A last line without its end gets one before anything follows it.
  auto close_last = [this] {
    if (!lines_.empty() && lines_.back().end.empty()) lines_.back().end = NewLine();
  };

  long header = FindSection(section);
  if (header < 0) {
    close_last();
    // A blank line separates the new section from non-blank text before it.
    if (!lines_.empty() && !Trim(lines_.back().text).empty()) lines_.push_back({"", NewLine()});
    lines_.push_back({"[" + std::string(section) + "]", NewLine()});
    lines_.push_back({std::string(key) + "=" + stored, NewLine()});
    return;
  }
  long at = FindKey(static_cast<size_t>(header), key);
  if (at >= 0) {
    std::string& t = lines_[static_cast<size_t>(at)].text;
    // Blanks after '=' are kept, so "key = old" becomes "key = new".
    size_t keep = t.find('=') + 1;
    while (keep < t.size() && IsBlank(t[keep])) ++keep;
    t = t.substr(0, keep) + stored;
    return;
  }
  // After the section's last non-blank line, so a blank line before the next
  // section stays where it is.
  size_t pos = SectionEnd(static_cast<size_t>(header));
  while (pos > static_cast<size_t>(header) + 1 && Trim(lines_[pos - 1].text).empty()) --pos;
  // The line before the insertion point may be the file's last line without an end; it gets one so
  // the new key starts a line of its own.
  if (pos > 0 && lines_[pos - 1].end.empty()) lines_[pos - 1].end = NewLine();
  lines_.insert(lines_.begin() + static_cast<long>(pos),
                Line{std::string(key) + "=" + stored, NewLine()});
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, int value) {
  Write(section, key, std::to_string(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  Write(section, key, value ? "1" : "0");
}

std::string IniFile::Bytes() const {
  std::string out;
  // Texts and ends are joined in order, which reproduces unchanged lines byte for byte.
  for (const Line& l : lines_) out.append(l.text).append(l.end);
  return out;
}

bool IniFile::Save(std::string_view path) const {
  // With through_link true, a symbolic link at path stays and the file it points to is replaced.
  return ReplaceFileContents(path, Bytes(), S_IRUSR | S_IWUSR, true);
}

}  // namespace tamso
