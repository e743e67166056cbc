// The split-part store of TDecode: one ".sep" state file per received part
// in the work directory, joined into "tam.txt" when the set is complete.
//
// State file: line 1 the set key, line 2 the part number, line 3 the total,
// then the part's stored lines; CR LF line ends.
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "decode/all_dec.h"
#include "decode/fsutil.h"
#include "state/filehelpers.h"

namespace tamso {
namespace {

constexpr int kMaxSepFiles = 1024;

// Next line of a state file; returns the position after its line end.
size_t NextLine(std::string_view d, size_t pos, std::string_view& line) {
  size_t e = pos;
  while (e < d.size() && d[e] != '\r' && d[e] != '\n') ++e;
  line = d.substr(pos, e - pos);
  if (e < d.size()) e += (d[e] == '\r' && e + 1 < d.size() && d[e + 1] == '\n') ? 2 : 1;
  return e;
}

}  // namespace

std::string TDecode::SepPrefix(std::string_view key) const { return SafeName(key.substr(0, 5)); }

std::string TDecode::NewSepName(std::string_view key) const {
  const std::string base = WorkDir + SepPrefix(key) + "_";
  for (int i = 1; i <= kMaxSepFiles; ++i) {
    std::string name = base + std::to_string(i) + ".sep";
    if (!PathExists(name)) return name;
  }
  return WorkDir + "panic";
}

bool TDecode::IsSetComplete(std::string_view key, int m) const {
  if (m <= 0) return true;
  // A prefix has at most 1024 state files, so a larger set can never complete.
  if (m > kMaxSepFiles) return false;
  std::vector<bool> seen(static_cast<size_t>(m) + 1);
  const std::string base = WorkDir + SepPrefix(key) + "_";
  std::vector<std::string> lines;
  for (int i = 1; i <= kMaxSepFiles; ++i) {
    const std::string name = base + std::to_string(i) + ".sep";
    if (!PathExists(name) || !ReadFirstLines(name, 2, lines) || lines.size() < 2) continue;
    // The whole key must match, as for the join: a set whose key begins
    // with this one must not lend it a part.
    if (lines[0] != key || !IsDigits(lines[1])) continue;
    const int k = ToIntOrZero(lines[1]);
    if (k >= 1 && k <= m) seen[static_cast<size_t>(k)] = true;
  }
  for (int k = 1; k <= m; ++k)
    if (!seen[static_cast<size_t>(k)]) return false;
  return true;
}

bool TDecode::JoinPart(std::string_view key, int k, int fd,
                       std::vector<std::string>& consumed) const {
  const std::string prefix = SepPrefix(key) + "_";
  std::string body;
  std::vector<std::string> lines;
  bool copied = false;
  for (const std::string& name : ListFiles(WorkDir)) {
    if (!name.starts_with(prefix) || !name.ends_with(".sep") || name.size() < prefix.size() + 4)
      continue;
    const std::string path = WorkDir + name;
    if (!ReadFirstLines(path, 2, lines) || lines.size() < 2) continue;
    if (lines[0] != key || ToIntOrZero(lines[1]) != k) continue;
    if (!copied) {
      if (!ReadFileContents(path, body)) return false;
      size_t pos = 0;
      std::string_view skip;
      for (int i = 0; i < 3; ++i) pos = NextLine(body, pos, skip);
      if (!WriteAll(fd, std::string_view(body).substr(pos))) return false;
      copied = true;
    }
    consumed.push_back(path);  // a part received twice goes without being copied
  }
  return copied;
}

bool TDecode::JoinSet(std::string_view key, int m) const {
  if (m <= 0) return false;
  const std::string target = WorkDir + "tam.txt";
  const std::string fs = FsPath(target);
  int fd = ::open(fs.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  std::vector<std::string> consumed;
  bool ok = true;
  for (int k = 1; k <= m && ok; ++k) ok = JoinPart(key, k, fd, consumed);
  if (::close(fd) != 0) ok = false;
  // The parts are removed only once the joined file is whole: a full disk
  // must not cost the parts received so far.
  if (!ok) {
    ::unlink(fs.c_str());
    return false;
  }
  for (const std::string& path : consumed) RemoveFile(path);
  return true;
}

void TDecode::StorePart(ArticleBuffer& buf, std::string_view key, int n, int m, int state,
                        std::string& joined) {
  const std::string ns = std::to_string(n), ms = std::to_string(m);
  if (!IsSetComplete(key, m)) {
    info_ += "Continue False. save[" + ns + "/" + ms + "]";
    std::string content;
    content.reserve(buf.data.size() + key.size() + 32);
    content.append(key).append("\r\n").append(ns).append("\r\n").append(ms).append("\r\n");
    RewindArticle(buf);
    ArticleLine line;
    auto store = [&] {
      content += line.text;
      if (line.subject) content += "\r\n";
    };
    if (n == 1) {
      // Part 1 keeps its header; an empty line from the 101st line on ends it.
      for (int read = 1; ReadArticleLine(buf, line); ++read) {
        if (line.empty() && read >= 101) break;
        store();
      }
    } else {
      // Later parts: skip the header (up to the empty line, or the Xref line
      // the server puts last) and the empty lines after it.
      bool got = false;
      while ((got = ReadArticleLine(buf, line)) && !line.empty() &&
             !StartsNoCase(line.text, "XREF:")) {
      }
      while (got && (got = ReadArticleLine(buf, line)) && line.empty()) {
      }
      for (; got; got = ReadArticleLine(buf, line)) {
        if (n != m && line.empty()) break;  // a middle part ends at its first empty line
        store();
      }
    }
    const std::string name = NewSepName(key);
    if (name == WorkDir + "panic")
      ReplaceFile(name, content);
    else
      WriteNewFile(name, content);
  }
  if (IsSetComplete(key, m)) {
    info_ += "Continue Complete";
    if (JoinSet(key, m)) joined = WorkDir + "tam.txt";
  }
  info_ += "num_c=" + ns + "num_m=" + ms + "state=" + std::to_string(state) + "id   =";
  info_ += key;
}

bool TDecode::CollectPart(ArticleBuffer& buf, std::string_view /*out_dir*/,
                          std::string_view work_dir, std::string& info, std::string& joined) {
  info_.clear();
  named_.clear();
  WorkDir = work_dir.empty() ? ProgramDirectory() : WithTrailingBackslash(work_dir);
  PartName.clear();
  joined.clear();

  std::string key;
  int n = 0, m = 0;
  RewindArticle(buf);
  if (ParsePartial(buf, key, n, m)) {
    StorePart(buf, key, n, m, 0, joined);
    info = info_;
    return true;
  }
  RewindArticle(buf);
  n = m = 0;
  std::string subject;
  if (!FindHeader(buf, "subject", subject)) return false;
  ParsePartNumber(subject, n, m);
  int state = IsReply(subject);
  RewindArticle(buf);
  state += ScoreBody(buf);
  RewindArticle(buf);
  key = SubjectKey(buf);
  if (m < 2 || m > 50 || n <= 0 || state == 1) return false;
  StorePart(buf, key, n, m, state, joined);
  info = info_;
  return true;
}

std::string TDecode::DecodeSplitSet(std::string_view sep_path, std::string_view out_dir) {
  if (!PathExists(sep_path) || IsDirectory(sep_path)) return "File not found";
  const size_t slash = sep_path.rfind('/');
  WorkDir = slash == std::string_view::npos ? std::string("./")
                                            : std::string(sep_path.substr(0, slash + 1));
  std::vector<std::string> lines;
  if (!ReadFirstLines(sep_path, 3, lines)) return "File not found";
  lines.resize(3);
  // An empty total is not a number either.
  if (lines[2].empty() || !IsDigits(lines[2])) return {};
  const std::string& key = lines[0];
  const int m = ToIntOrZero(lines[2]);
  if (!IsSetComplete(key, m)) return "\x95\xaa\x8a\x84\x96\xa2\x8a\xae\x90\xac";  // 分割未完成
  if (!JoinSet(key, m)) return {};
  const std::string joined = WorkDir + "tam.txt";
  ArticleBuffer buf;
  ReadFileContents(joined, buf.data);
  std::string last, list, info;
  DecodeArticle(buf, out_dir, false, false, false, last, list, info);
  RemoveFile(joined);
  return "\x95\x9c\x8d\x86\x8a\xae\x97\xb9";  // 復号完了
}

}  // namespace tamso
