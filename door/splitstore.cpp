// The split-part store of TDecode: one ".sep" state file per received part
// in the work directory, joined into a file of its own when the set is
// complete. The parts stay until the set's decoded file is in place.
//
// State file: line 1 the set key, line 2 the part number, line 3 the total,
// then the part's stored lines; CR LF line ends.
#include <algorithm>
#include <vector>

#include "decode/all_dec.h"
#include "door/fsutil.h"
#include "door/door.h"
#include "decode/lines.h"
#include "decode/yenc.h"
#include "state/durable.h"
#include "state/filehelpers.h"
#include "state/places.h"
#include "state/sjis.h"

namespace tamso {

std::string TDecode::SepPrefix(std::string_view key) const { return SepPrefixOf(key); }

std::string TDecode::NewSepName(std::string_view key) const {
  const std::string prefix = SepPrefix(key);
  sep_index_.Use(WorkDir);
  for (;;) {
    const int i = sep_index_.FreeNumber(prefix, MaxSepFiles);
    if (i == 0) return {};  // the prefix is full: the part cannot be stored
    std::string name = WorkDir + prefix + "_" + std::to_string(i) + ".sep";
    if (!PathExists(name) && !door_->Taken(name)) return name;
    sep_index_.TakeNumber(prefix, i);  // a name the index does not know of (a directory)
  }
}

bool TDecode::IsSetComplete(std::string_view key, int m) const {
  if (m <= 0) return true;
  // A prefix holds at most MaxSepFiles state files: a larger set never completes.
  if (m > MaxSepFiles) return false;
  sep_index_.Use(WorkDir);
  return sep_index_.Have(std::string(key), m) == m;
}

std::string TDecode::JoinSet(std::string_view key, int m) {
  if (m <= 0 || m > MaxSepFiles) return {};
  const std::string k_key(key);
  // A name of the program's own, made exclusively: a file of the user's in
  // the work directory is never touched.
  FileWriter out;
  const bool current = sep_index_.Current();
  bool ok = out.CreateScratch(WorkDir), stale = false;
  std::vector<std::pair<int, std::string>> used;
  for (int k = 1; k <= m && ok; ++k) {
    const auto& files = sep_index_.Files(k_key, k);
    MappedFile part;
    // Each part is read here anyway: its head is checked once more, so a
    // file changed behind the index's back never lends the set a part.
    std::string_view head[3];
    size_t pos = 0;
    if (!files.empty() && part.Open(door_->Where(files.front())))
      for (auto& line : head) NextLine(part.bytes(), pos, line);
    if (files.empty() || head[0] != key || head[1].empty() || !IsDigits(head[1]) ||
        ToIntOrZero(head[1]) != k) {
      stale = true;
      break;
    }
    used.emplace_back(k, files.front());
    for (size_t i = 1; i < files.size(); ++i) used.emplace_back(k, files[i]);
    ok = out.Write(part.bytes().substr(std::min(pos, part.bytes().size())));
  }
  const std::string joined = out.path();
  if (ok && !stale) ok = out.Finish();
  if (!ok || stale) {
    if (!ok && !out.error().empty())
      write_errors_.push_back((joined.empty() ? WorkDir : joined) + ": " + out.error());
    out.Abandon();
    if (stale) sep_index_.Forget();
    sep_index_.Changed(current && !stale);
    return {};
  }
  sep_index_.Changed(current);
  // The parts are removed only once the set's file is in place: a full disk
  // or a kill must not cost the parts received so far.
  joined_ = joined;
  joined_key_ = k_key;
  joined_parts_ = std::move(used);
  return joined;
}

void TDecode::FinishJoinedSet(bool decoded) {
  if (joined_.empty()) return;
  const bool current = sep_index_.Current();
  RemoveFile(joined_);
  joined_.clear();
  // Not decoded, or a file not written: the set completes again next time.
  if (!decoded || WriteFailed()) {
    joined_parts_.clear();
    sep_index_.Changed(current);
    return;
  }
  // The parts go at the door's durability point, after the set's files
  // took their names there.
  for (const auto& [k, path] : joined_parts_) {
    door_->Remove(path);
    sep_index_.Remove(joined_key_, k, path);
  }
  sep_index_.Changed(current);
  joined_parts_.clear();
  Settle();
}

void TDecode::StorePart(ArticleBuffer& buf, std::string_view key, int n, int m, int state,
                        std::string& joined) {
  const std::string ns = std::to_string(n), ms = std::to_string(m);
  if (!IsSetComplete(key, m)) {
    info_ += "Continue False. save[" + ns + "/" + ms + "]";
    const std::string name = NewSepName(key);
    FileWriter out;
    const bool current = sep_index_.Current();
    bool ok = !name.empty() && out.Create(name, true);
    ok = ok && out.Write(key) && out.Write("\r\n" + ns + "\r\n" + ms + "\r\n");
    RewindArticle(buf);
    ArticleLine line;
    // Only header lines are read as such: a data line that happens to begin
    // with "Subject" must be stored as it came.
    bool header = true;
    auto next = [&] {
      if (header) {
        if (!ReadArticleLine(buf, line)) return false;
        header = !line.empty();
        return true;
      }
      line.subject = false;
      return ReadRawLine(buf, line.text);
    };
    auto store = [&] {
      ok = ok && out.Write(line.text);
      if (line.subject) ok = ok && out.Write("\r\n");
    };
    if (n == 1) {
      // Part 1 keeps its header; an empty line from the 101st line on ends it.
      for (int read = 1; next(); ++read) {
        if (line.empty() && read >= 101) break;
        store();
      }
    } else {
      // Later parts: skip the header (up to the empty line, or the Xref line
      // the server puts last) and the empty lines after it.
      bool got = false;
      while ((got = next()) && !line.empty() && !StartsNoCase(line.text, "XREF:")) {
      }
      header = false;
      while (got && (got = next()) && line.empty()) {
      }
      for (; got; got = next()) {
        if (n != m && line.empty()) break;  // a middle part ends at its first empty line
        store();
      }
    }
    ok = ok && door_->Stage(out);
    if (ok) {
      sep_index_.Add(std::string(key), n, name);
    } else {
      // Reported, never taken as stored: the caller keeps the article.
      const std::string where = name.empty() ? WorkDir + SepPrefix(key) + "_*.sep" : name;
      write_errors_.push_back(where + ": " +
                              (name.empty() ? std::string("too many parts waiting")
                                            : out.error().empty() ? "cannot write" : out.error()));
      info_ += "WRITE FAILED " + where;
      out.Abandon();
    }
    sep_index_.Changed(current);
  }
  // A prefix has at most MaxSepFiles state files: a larger set never
  // completes, and its parts are not counted.
  const std::string k_key(key);
  auto have_now = [&] {
    if (m <= 0 || m > MaxSepFiles) return 0;
    sep_index_.Use(WorkDir);
    return sep_index_.Have(k_key, m);
  };
  int have = have_now();
  bool complete = m <= 0 || have == m;
  if (!WriteFailed() && complete) {
    info_ += "Continue Complete";
    joined = JoinSet(key, m);
    if (joined.empty() && !WriteFailed() && m > 0) {
      // A state file was not what the index said: the directory is read
      // again, and the set joined only when it is complete after all.
      have = have_now();
      if (have == m) joined = JoinSet(key, m);
      complete = !joined.empty();
    }
  }
  last_set_ = {k_key, complete ? std::max(m, 0) : have, std::max(m, 0)};
  if (WriteFailed() || !complete) waiting_part_ = true;
  info_ += "num_c=" + ns + "num_m=" + ms + "state=" + std::to_string(state) + "id   =";
  info_ += key;
}

bool TDecode::FindYencBegin(ArticleBuffer& buf, std::string& line) {
  // The =ybegin line stands near the top of the body.
  std::string_view c;
  for (int k = 0; k < 200 && NextLine(buf.bytes(), buf.position, c); ++k) {
    if (IsYencBegin(c)) {
      line.assign(c);
      return true;
    }
  }
  return false;
}

void TDecode::ResetResults() {
  FinishJoinedSet(false);  // a set nobody finished: its file goes, its parts stay
  info_.clear();
  named_.clear();
  files_.clear();
  write_errors_.clear();
  warnings_.clear();
  waiting_part_ = false;
  completed_set_ = false;
  last_set_ = {};
  last_record_.clear();
}

bool TDecode::CollectPart(ArticleBuffer& buf, std::string_view out_dir,
                          std::string_view work_dir, std::string& info, std::string& joined) {
  const bool taken = CollectArticle(buf, out_dir, work_dir, info, joined);
  Settle();
  if (taken) info = info_;
  return taken;
}

bool TDecode::CollectArticle(ArticleBuffer& buf, std::string_view out_dir,
                             std::string_view work_dir, std::string& info, std::string& joined) {
  ResetResults();
  WorkDir = work_dir.empty() ? FilePlacesOfThisProgram().state_dir : WithTrailingBackslash(work_dir);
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
  RewindArticle(buf);
  std::string ybegin;
  if (FindYencBegin(buf, ybegin)) {
    const size_t data_at = buf.position;
    // A yEnc part: numbered by the subject's last counter, else by its own
    // part= and total=; keyed by the file's name.
    ParseLastPartNumber(subject, n, m);
    uint64_t part = 0, total = 0;
    if (m == 0 && YencNumber(ybegin, "part", part) && YencNumber(ybegin, "total", total) &&
        total <= static_cast<uint64_t>(MaxSepFiles)) {
      n = static_cast<int>(part);
      m = static_cast<int>(total);
    }
    std::string_view name;
    if (YencParam(ybegin, "name", name)) {
      // The key is stored in Shift-JIS like a subject's; the same name
      // gives the same key in every pass.
      key = DecodeEncodedWords(name);
      std::erase_if(key, [](char c) { return c == '\r' || c == '\n'; });
    }
    if (key.empty()) {
      RewindArticle(buf);
      key = SubjectKey(buf);
    }
    buf.position = data_at;
    if (CollectYencPart(buf, out_dir, key, m, ybegin)) {
      info = info_;
      return true;
    }
    if (m < 2 || m > MaxSepFiles || n <= 0) return false;
    StorePart(buf, key, n, m, 0, joined);
    info = info_;
    return true;
  }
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
  const std::string& kIncomplete = "分割未完成"_sj;
  const std::string& kDone = "復号完了"_sj;
  const std::string& kWriteFailed = "書き込み失敗 "_sj;
  ResetResults();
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
  // Asked for by the user: the directory is read whole, whatever it holds.
  sep_index_.Forget();
  if (!IsSetComplete(key, m)) return kIncomplete;
  const std::string joined = JoinSet(key, m);
  if (joined.empty()) return WriteFailed() ? kWriteFailed + WriteErrors().front() : kIncomplete;
  MappedFile file;
  ArticleBuffer buf = ArticleBuffer::Unstuffed();  // the parts were stored from the client's text
  if (file.Open(joined)) buf.Borrow(file.bytes());
  std::string last, list, info;
  DecodeArticle(buf, out_dir, false, false, false, last, list, info);
  file.Close();
  FinishJoinedSet(true);
  // The parts stay for another try when the decoded file could not be written.
  return WriteFailed() ? kWriteFailed + WriteErrors().front() : kDone;
}

}  // namespace tamso
