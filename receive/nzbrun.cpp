#include "receive/nzbrun.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "door/fsutil.h"
#include "decode/naming.h"
#include "door/yencset.h"
#include "door/handoff.h"
#include "door/unpack.h"
#include "receive/backups.h"
#include "receive/classify.h"
#include "receive/engine.h"
#include "receive/replycheck.h"
#include "receive/session.h"
#include "state/durable.h"
#include "state/filehelpers.h"
#include "state/journal.h"
#include "state/places.h"
#include "state/sjis.h"
#include "state/fnv.h"

namespace tamso {

namespace {

// "s F N" segment N of file F stored, "m F N COUNT TIME" missing on every
// server in COUNT runs, the last at TIME (seconds since 1970; a line without
// them, from before, counts as one run long ago), "d F 0|1|2 [HEX]" file F
// written (1: its size or CRC did not match) or kept incomplete (2), with its
// name in the output directory (hex), "y F NAME" the record of the yEnc
// posting of file F (its name in the work directory; earlier versions wrote
// its path in hex), "r F N" the posting of file F begun anew at segment N:
// the segments stored before are lost, "g F 0" the file F written before has
// gone from the output directory: it is fetched anew, as if never fetched,
// "u F 0" the file F was unpacked with its archive and removed: it stays done.
// The last line of a segment counts. Intent records ("I ...", as the
// hand-off journal has them) name a segment of file F as article N of the
// group F, and are closed by its "s F N"; the removal of the incomplete copy
// kept of file F, once par2 rebuilt the file, is article 1 of the group "kF"
// (closed by "s kF 1", a line earlier versions pass over).
struct MissingRecord {
  uint32_t runs = 1;
  int64_t time = 0;
};

struct JournalState {
  std::vector<std::set<uint32_t>> stored;
  std::vector<std::map<uint32_t, MissingRecord>> missing;
  std::vector<int> decoded;  // -1 not yet
  std::vector<std::string> records;
  // "I ..." intent records (as the hand-off journal has them) whose segment
  // has no "s" line after them: a kill cut their durability point short.
  std::vector<std::string> open;
  std::vector<std::string> names;  // of written files, when the journal has them
  std::vector<bool> unpacked;
};

// A name the journal gives a file: a name in the output directory, never a
// path (the journal is a file on disk like any other).
bool PlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The group of the intent that removes the incomplete copy kept of file `f`.
std::string KeptGroup(size_t f) { return "k" + std::to_string(f); }
bool IsKeptGroup(std::string_view group) {
  return group.size() > 1 && group[0] == 'k' &&
         std::all_of(group.begin() + 1, group.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string RecordName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

JournalState ReadJournal(const std::string& path, size_t files) {
  JournalState st;
  st.stored.resize(files);
  st.missing.resize(files);
  st.decoded.assign(files, -1);
  st.records.resize(files);
  st.names.resize(files);
  st.unpacked.assign(files, false);
  std::string text;
  if (!ReadFileContents(path, text)) return st;
  size_t at = 0;
  for (;;) {
    const size_t end = text.find('\n', at);
    // A cut last line (a crash in the middle of the write) is not a record.
    if (end == std::string::npos) break;
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (line.starts_with("I ")) {
      st.open.emplace_back(line);
      continue;
    }
    if (line.size() < 5 || line[1] != ' ') continue;
    const char kind = line[0];
    const std::string_view rest = line.substr(2);
    const size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) continue;
    uint64_t f = 0, n = 0;
    const std::string_view a = rest.substr(0, blank);
    std::string_view b = rest.substr(blank + 1);
    // It closes its intent, whatever its group (a kept copy's is no file).
    if (kind == 's') {
      const std::string prefix = "I " + std::string(b) + " " + Hex(a) + " ";
      std::erase_if(st.open, [&](const std::string& i) { return i.starts_with(prefix); });
    }
    if (std::from_chars(a.data(), a.data() + a.size(), f).ptr != a.data() + a.size() ||
        f >= files)
      continue;
    if (kind == 'y') {
      // A name only, checked: a line never makes the run open a path.
      std::string record;
      if (YencPosting::IsRecordName(b)) st.records[f] = b;
      else if (Unhex(b, record) && YencPosting::IsRecordName(RecordName(record)))
        st.records[f] = RecordName(record);
      continue;
    }
    if (kind == 'u') {
      // Gone on purpose: not a file to fetch again.
      st.names[f].clear();
      st.unpacked[f] = true;
      continue;
    }
    if (kind == 'g') {
      st.unpacked[f] = false;
      st.stored[f].clear();
      st.missing[f].clear();
      st.decoded[f] = -1;
      st.names[f].clear();
      continue;
    }
    std::string name;
    if (kind == 'd') {
      const size_t blank2 = b.find(' ');
      if (blank2 != std::string_view::npos) {
        if (!Unhex(b.substr(blank2 + 1), name) || !PlainName(name)) name.clear();
        b = b.substr(0, blank2);
      }
    }
    MissingRecord m;
    if (kind == 'm') {
      // "N COUNT TIME" or "N".
      std::string_view fields = b;
      const size_t first = fields.find(' ');
      b = fields.substr(0, first);
      if (first != std::string_view::npos) {
        const std::string_view more = fields.substr(first + 1);
        const size_t second = more.find(' ');
        if (second == std::string_view::npos) continue;
        const std::string_view count = more.substr(0, second), time = more.substr(second + 1);
        if (std::from_chars(count.data(), count.data() + count.size(), m.runs).ptr !=
                count.data() + count.size() ||
            std::from_chars(time.data(), time.data() + time.size(), m.time).ptr !=
                time.data() + time.size())
          continue;
      }
    }
    if (std::from_chars(b.data(), b.data() + b.size(), n).ptr != b.data() + b.size() ||
        n > UINT32_MAX)
      continue;
    if (kind == 'r') st.stored[f].clear();
    if (kind == 's') st.stored[f].insert(static_cast<uint32_t>(n));
    if (kind == 'm') st.missing[f][static_cast<uint32_t>(n)] = m;
    if (kind == 'd' && n <= 2) {
      st.decoded[f] = static_cast<int>(n);
      st.names[f] = name;
    }
  }
  return st;
}

// A segment found missing before is asked for again by a later run, not
// before an hour has passed (articles take a while to reach every server),
// and at most kMissingRetries times; never once its file was kept as it was.
bool MissingAgain(const MissingRecord& m, bool file_kept, int64_t now) {
  constexpr int64_t kWait = 3600;
  return !file_kept && m.runs <= kMissingRetries && now - m.time >= kWait;
}

}  // namespace

NzbDownload::NzbDownload(FetchPool& pool, TDecode& decoder) : pool_(pool), decoder_(decoder) {}

std::string NzbDownload::KeyOf(std::string_view nzb_bytes) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(Fnv1a(nzb_bytes)));
  return hex;
}

std::string NzbDownload::JournalPath(std::string_view key) const {
  return WorkDir + "nzb-" + std::string(key) + ".done";
}

void NzbDownload::Say(const std::string& utf8) {
  if (Report) Report(utf8);
}

bool NzbDownload::Journal(const std::string& line) {
  // Synced at the door's durability points: a power cut costs at most the
  // segments since the last one, which are fetched again.
  if (WriteAll(journal_, line + "\n")) {
    journal_unsynced_ = true;
    return true;
  }
  failure_ = "nzb journal: " + std::string(std::strerror(errno));
  return false;
}

bool NzbDownload::SyncJournal() {
  if (::fdatasync(journal_) != 0) return false;
  journal_unsynced_ = false;
  return true;
}

bool NzbDownload::DoorJournal::Intent(const DoorArticle& a, const DoorRenames& renames,
                                      const std::vector<std::string>& removals) {
  run_.journal_unsynced_ = true;
  return WriteAll(run_.journal_, IntentRecord(a.group, a.number, renames, removals) + "\n");
}

bool NzbDownload::DoorJournal::Done(const DoorArticle& a) {
  run_.journal_unsynced_ = true;
  return WriteAll(run_.journal_, a.note + "s " + a.group + " " + std::to_string(a.number) + "\n");
}

bool NzbDownload::DoorJournal::Sync() { return run_.SyncJournal(); }

bool NzbDownload::Commit() {
  // The door syncs the journal when it writes its records before the
  // renames; what came after them (its done records, lines of our own)
  // still needs a sync, and only then.
  if (door_.Commit() && (!journal_unsynced_ || SyncJournal())) return true;
  failure_ = door_.error().empty() ? "nzb journal: " + std::string(std::strerror(errno))
                                   : door_.error();
  return false;
}

void NzbDownload::Queue(size_t file, const NzbFile& f, size_t j) {
  // The body as an article of the file's posting: the parts gather under
  // the file's name and its number, as they would from a group. Laid out
  // as the receive run hands an article over: header lines (the first one,
  // a server's Path, is passed over), an empty line, then the body, which
  // the pool reads in right after them.
  const NzbSegment& s = f.segments[j];
  const uint32_t total =
      std::max<uint32_t>(static_cast<uint32_t>(f.segments.size()), f.segments.back().number);
  std::string head = "Path: nzb\r\nSubject: " + f.name;
  if (total > 1) head += " (" + std::to_string(s.number) + "/" + std::to_string(total) + ")";
  head += "\r\nMessage-ID: <" + s.message_id + ">\r\n\r\n";
  pool_.Add(static_cast<uint64_t>(file) << 32 | j, "", {"BODY <" + s.message_id + ">"},
            std::move(head));
}

bool NzbDownload::Store(size_t file, const NzbFile& f, const NzbSegment& s, const Fetched& got) {
  NzbFileResult& r = results_[file];
  article_.Borrow(std::string_view(got.data).substr(0, got.ends.at(0)));

  HandOff handoff(decoder_, door_);
  const HandOffResult h = handoff.Take(article_, {OutDir, WorkDir, true, false});
  if (!h.ok()) {
    failure_ = h.error;
    return false;
  }
  const std::string index = std::to_string(file);
  std::string note;
  const std::string record = RecordName(h.record);
  if (YencPosting::IsRecordName(record) && record != records_[file]) {
    records_[file] = record;
    note += "y " + index + " " + record + "\n";
  }
  // The posting's file had gone and it was begun anew: the segments stored
  // in it before are fetched again (and this one too when it was lost).
  bool lost = false;
  if (h.set.restarted) {
    if (!Journal("r " + index + " " + std::to_string(s.number))) return false;
    lost = h.set.have == 0;
    for (size_t j = 0; j < f.segments.size(); ++j)
      if (stored_[file].count(f.segments[j].number) || (lost && &f.segments[j] == &s))
        Queue(file, f, j);
    r.done -= std::min(r.done, stored_[file].size());
    stored_[file].clear();
  }
  if (lost) {
    for (const std::string& w : h.warnings) Say(r.name + ": " + SjisToUtf8(w));
    door_.DropArticle();
    return true;
  }
  bool written = false;
  for (const DecodedFile& d : h.files)
    if (d.state == DecodedFile::State::kWritten) {
      written = true;
      r.paths.push_back(d.path);
      if (!Note(file, d.path)) {
        door_.DropArticle();
        return false;
      }
    }
  for (const std::string& w : h.warnings) Say(r.name + ": " + SjisToUtf8(w));
  stored_[file].insert(s.number);
  ++r.done;
  if (written) {
    r.decoded = true;
    r.damaged = !h.warnings.empty();
    r.file = r.paths.back();
    // Its name, so that a later run sees when the file has gone.
    const std::string name = r.file.substr(r.file.rfind('/') + 1);
    note += "d " + index + (r.damaged ? " 1" : " 0") +
            (r.file == OutDir + name ? " " + Hex(name) : "") + "\n";
  }
  // Counted at the door's next durability point, once its files are in place.
  door_.EndArticle({index, s.number, std::move(note)});
  return !door_.Due() || Commit();
}

bool NzbDownload::KeepIncomplete() {
  for (size_t i = 0; i < results_.size(); ++i) {
    NzbFileResult& r = results_[i];
    // Only what no later run can complete: segments missing for good, none
    // that merely failed this time or will be asked for again.
    if (r.decoded || r.kept || r.missing == 0 || r.failed != 0 || r.missing_later != 0 ||
        records_[i].empty())
      continue;
    const std::string path = UniqueOutputName(OutDir, r.name + std::string(kKeptSuffix), "");
    std::string error;
    const auto kept = YencPosting::KeepUnfinished(WorkDir, records_[i], OutDir, path, error);
    if (kept == YencPosting::Finished::kFailed) {
      failure_ = error;
      return false;
    }
    if (!error.empty()) Say(error);
    if (!Journal("d " + std::to_string(i) + " 2")) return false;
    if (kept != YencPosting::Finished::kPlaced) continue;
    r.kept = true;
    r.paths.push_back(path);
    if (!Note(i, path)) return false;
    r.file = path;
    Say(r.name + ": 届いた部分を " + path + " に保存");
  }
  return true;
}

bool NzbDownload::UnpackArchives(const NzbDocument& doc, bool cut_only) {
  if (!Unpack) return true;
  // The files of this NZB in the output directory, written by this run or
  // an earlier one of it.
  std::map<std::string, std::vector<std::string>> written;
  std::map<std::string, size_t> index;  // path -> file
  for (size_t i = 0; i < results_.size(); ++i) {
    const NzbFileResult& r = results_[i];
    if (!r.Complete() || r.unpacked || r.file.size() <= OutDir.size() || !r.file.starts_with(OutDir) ||
        r.file.find('/', OutDir.size()) != std::string::npos)
      continue;
    written[OutDir].push_back(r.file.substr(OutDir.size()));
    index[r.file] = i;
  }
  bool journalled = true;
  UnpackStep step;
  step.root = OutDir;
  step.work_dir = WorkDir;
  // Its journal's name: only this NZB finishes its cut unpacks.
  step.owner = journal_path_.substr(journal_path_.rfind('/') + 1);
  step.password = doc.password;
  step.remove_packed = UnpackRemove;
  step.pump = pool_.Pump;
  step.report = [this](const std::string& line) { Say(line); };
  // Only sets this run touched: what it wrote, and what par2 verified or
  // mended now. A set unpacked by an earlier run, its volumes kept, stays
  // as it is.
  std::map<std::string, std::set<std::string>> changed;
  for (const NzbFileResult& r : results_)
    for (const std::string& path : r.paths) {
      const size_t slash = path.rfind('/');
      if (slash != std::string::npos) changed[path.substr(0, slash + 1)].insert(path.substr(slash + 1));
    }
  for (const Par2Mended& m : par2_sets_)
    if (m.outcome.kind != Par2Outcome::kVerified && m.outcome.kind != Par2Outcome::kRepaired) {
      for (const std::string& f : m.set.files) step.unmended.insert(m.set.dir + f);
    } else {
      step.par2_sets.push_back(m.set);
      changed[m.set.dir].insert(m.set.files.begin(), m.set.files.end());
    }
  step.changed = std::move(changed);
  // The journal says which files go before they go: a later run must not
  // fetch them again.
  step.before_remove = [&](const std::vector<std::string>& paths) {
    std::string lines;
    for (const std::string& path : paths) {
      const auto f = index.find(path);
      if (f != index.end()) lines += "u " + std::to_string(f->second) + " 0\n";
    }
    if (!journalled || (!lines.empty() && (!WriteAll(journal_, lines) || !SyncJournal()))) {
      if (journalled) failure_ = "nzb journal: " + std::string(std::strerror(errno));
      journalled = false;
      return false;
    }
    for (const std::string& path : paths) {
      const auto f = index.find(path);
      if (f != index.end()) results_[f->second].unpacked = true;
    }
    return true;
  };
  if (cut_only) step.Resume();
  else step.Run(written);
  return journalled;
}

bool NzbDownload::Note(size_t file, const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return true;
  std::string error;
  const std::string record = Par2Ledger::RecordPath(WorkDir, path.substr(0, slash + 1));
  if (Par2Ledger::Note(door_, record, postings_[file], path.substr(slash + 1), error))
    return true;
  failure_ = record + ": " + error;
  return false;
}

bool NzbDownload::MendSets() {
  // This run's files by directory and posting: the sets they may change.
  std::map<std::string, std::map<uint64_t, std::vector<std::string>>> fresh;
  for (size_t i = 0; i < results_.size(); ++i)
    for (const std::string& path : results_[i].paths) {
      const size_t slash = path.rfind('/');
      if (slash != std::string::npos)
        fresh[path.substr(0, slash + 1)][postings_[i]].push_back(path.substr(slash + 1));
    }
  // Nothing of the records waits at the door now: a long one is cut back.
  for (const auto& [dir, names] : fresh) Par2Ledger::Prune(Par2Ledger::RecordPath(WorkDir, dir), dir);
  if (!MendPar2) return true;
  struct Pumping {
    Par2Runner& runner;
    std::function<void()> saved;
    ~Pumping() { runner.pump = std::move(saved); }
  } pumping{Par2, Par2.pump};
  if (!Par2.pump) Par2.pump = pool_.Pump;
  for (const auto& [dir, postings] : fresh)
    for (const auto& [posting, names] : postings) {
      const std::string record = Par2Ledger::RecordPath(WorkDir, dir);
      const std::vector<std::string> files = Par2Ledger::Files(record, posting);
      for (Par2Mended& m : MendPosting(Par2, dir, files, names,
                                       [this](const std::string& line) { Say(line); },
                                       par2_missing_told_)) {
        // A file par2 rebuilt is the posting's from now on (a later copy of
        // it is then found to be one).
        std::string error;
        if (!Par2Ledger::NoteNew(door_, record, posting, files, m.outcome.placed, error)) {
          failure_ = record + ": " + error;
          return false;
        }
        par2_sets_.push_back(std::move(m));
      }
    }
  // A file the set now has whole counts as written, also for later runs;
  // one that was a misnamed copy is now the set's file.
  for (const Par2Mended& m : par2_sets_) {
    if (m.outcome.kind != Par2Outcome::kVerified && m.outcome.kind != Par2Outcome::kRepaired)
      continue;
    for (size_t i = 0; i < results_.size(); ++i) {
      NzbFileResult& r = results_[i];
      const auto copy = m.outcome.copy_of.find(r.file.substr(r.file.rfind('/') + 1));
      if (r.file.empty() || r.file.rfind(m.set.dir, 0) != 0 || copy == m.outcome.copy_of.end())
        continue;
      r.file = m.set.dir + copy->second;
      r.decoded = true;
      r.damaged = false;
      if (!Journal("d " + std::to_string(i) + " 0" +
                   (m.set.dir == OutDir ? " " + Hex(copy->second) : "")))
        return false;
    }
    for (const std::string& name : m.set.files)
      for (size_t i = 0; i < results_.size(); ++i) {
        NzbFileResult& r = results_[i];
        const bool same = r.name == name || (!r.file.empty() && r.file == m.set.dir + name);
        if (!same || r.Complete()) continue;
        const std::string kept = r.kept ? r.file : "";
        r.decoded = true;
        r.damaged = false;
        r.kept = false;
        r.file = m.set.dir + name;
        r.paths.push_back(r.file);
        if (!Journal("d " + std::to_string(i) + " 0" +
                     (m.set.dir == OutDir ? " " + Hex(name) : "")))
          return false;
        // The incomplete copy kept of it has served: it goes at the
        // durability point, its intent in the journal first, so that a
        // kill leaves it or nothing and the next start finishes it. Only a
        // copy of ours in the output directory.
        const size_t slash = kept.rfind('/');
        if (!kept.empty() && kept.compare(0, slash + 1, OutDir) == 0 &&
            IsKeptCopyName(std::string_view(kept).substr(slash + 1))) {
          door_.Remove(kept);
          door_.EndArticle({KeptGroup(i), 1, {}});
        }
      }
  }
  return Commit();
}

NzbOutcome NzbDownload::Run(const NzbDocument& doc, std::string_view key) {
  results_.clear();
  failure_.clear();
  if (!CreatePath(OutDir) || !CreatePath(WorkDir)) {
    failure_ = (IsDirectory(OutDir) ? WorkDir : OutDir) + ": cannot be created";
    return NzbOutcome::kWriteFailed;
  }
  const std::string journal = JournalPath(key);
  journal_ = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  journal_path_ = journal_ < 0 ? std::string() : journal;
  // A killed run may have left lines the disk does not have yet.
  journal_unsynced_ = true;
  if (journal_ < 0) {
    failure_ = journal + ": " + std::strerror(errno);
    return NzbOutcome::kWriteFailed;
  }
  struct Closer {
    int& fd;
    ~Closer() {
      ::close(fd);
      fd = -1;
    }
  } closer{journal_};

  // A file's posting is its poster's, as in a group (so a second NZB of the
  // same posting, or a group pass, adds to it); without one, this NZB.
  postings_.clear();
  for (const NzbFile& f : doc.files)
    postings_.push_back(Par2Ledger::PostingKey(f.poster.empty() ? "nzb " + std::string(key) : f.poster));
  par2_sets_.clear();
  JournalState st = ReadJournal(journal, doc.files.size());
  door_.SetJournal(&door_journal_);
  // What a kill cut short at a durability point: finished, or fetched again.
  for (const std::string& line : st.open) {
    std::string group;
    int64_t article = 0;
    bool placed = false;
    uint64_t f = 0;
    ReplayPlaces places;
    places.trees = {OutDir, WorkDir};
    places.work = WorkDir;
    places.kept = OutDir;
    places.log = [this](const std::string& sjis) { Say(SjisToUtf8(sjis)); };
    if (!FinishIntentRecord(line, places, group, article, placed)) continue;
    if (IsKeptGroup(group)) {
      // Removed now, or refused for good (and said why): not tried again.
      if (!Journal("s " + group + " " + std::to_string(article))) return NzbOutcome::kWriteFailed;
      continue;
    }
    if (!placed ||
        std::from_chars(group.data(), group.data() + group.size(), f).ptr !=
            group.data() + group.size() ||
        f >= doc.files.size())
      continue;
    st.stored[f].insert(static_cast<uint32_t>(article));
    if (!Journal("s " + group + " " + std::to_string(article))) return NzbOutcome::kWriteFailed;
  }

  // A file written before that is no longer in the output directory (moved
  // away, deleted) is fetched again, as if never fetched (a yEnc posting
  // whose file has gone begins anew by itself).
  for (size_t i = 0; i < doc.files.size(); ++i) {
    if ((st.decoded[i] != 0 && st.decoded[i] != 1) || st.names[i].empty()) continue;
    const std::string path = OutDir + st.names[i];
    if (PathExists(path)) continue;
    if (!Journal("g " + std::to_string(i) + " 0")) return NzbOutcome::kWriteFailed;
    Say(path + " がありません（移動または削除）。もう一度取得します");
    st.stored[i].clear();
    st.missing[i].clear();
    st.decoded[i] = -1;
    st.names[i].clear();
  }
  records_ = st.records;
  stored_ = st.stored;
  const int64_t now = Now();
  // Per file and segment number: the runs that found it missing before this one.
  std::vector<std::map<uint32_t, uint32_t>> missing_runs(doc.files.size());
  size_t queued = 0;
  for (size_t i = 0; i < doc.files.size(); ++i) {
    const NzbFile& f = doc.files[i];
    NzbFileResult& r = results_.emplace_back();
    r.name = f.name;
    r.segments = f.segments.size();
    if (!st.names[i].empty()) r.file = OutDir + st.names[i];
    r.decoded = st.decoded[i] == 0 || st.decoded[i] == 1;
    r.damaged = st.decoded[i] == 1;
    r.kept = st.decoded[i] == 2;
    r.unpacked = st.unpacked[i];
    for (size_t j = 0; j < f.segments.size(); ++j) {
      const uint32_t n = f.segments[j].number;
      const auto m = st.missing[i].find(n);
      if (st.stored[i].count(n)) {
        ++r.done;
      } else if (r.decoded) {
        // Whole without it (a par2 set rebuilt the file): never fetched again.
      } else if (m != st.missing[i].end() && !MissingAgain(m->second, r.kept, now)) {
        ++r.missing;
        if (!r.kept && m->second.runs <= kMissingRetries) ++r.missing_later;
      } else {
        if (m != st.missing[i].end()) missing_runs[i][n] = m->second.runs;
        Queue(i, f, j);
        ++queued;
      }
    }
  }
  // An unpack a kill cut short is finished first, whatever this run fetches.
  if (!UnpackArchives(doc, true)) return NzbOutcome::kWriteFailed;
  Say("NZB: " + std::to_string(doc.files.size()) + " ファイル、取得するセグメント " +
      std::to_string(queued) + "、出力先 " + OutDir);
  // A reply must be the segment asked for, and whole. Its CRC is checked
  // here only where another server could have a better copy: with one, the
  // part is stored all the same and the decoder reports the damage, and
  // decoding every segment twice would cost the download a good share of
  // its processor time.
  const bool others = pool_.Servers().size() > 1;
  pool_.Check = [&doc, others](const Fetched& got, std::string& reason) {
    const NzbSegment& seg = doc.files[got.id >> 32].segments[got.id & 0xffffffffu];
    const BodyVerdict v = CheckSegmentBody(got.Text(0), seg.number, others);
    reason = !v.wrong.empty() ? v.wrong : v.damaged;
    return !v.wrong.empty()     ? FetchPool::Verdict::kWrong
           : !v.damaged.empty() ? FetchPool::Verdict::kDamaged
                                : FetchPool::Verdict::kGood;
  };
  struct Unchecked {
    FetchPool& pool;
    ~Unchecked() { pool.Check = nullptr; }
  } unchecked{pool_};
  std::vector<size_t> from(pool_.Servers().size());

  // While the download waits for a server, what it handed off reaches the
  // disk on time all the same.
  bool commit_failed = false;
  struct Waiting {
    FetchPool& pool;
    std::function<void()> saved;
    ~Waiting() { pool.Pump = std::move(saved); }
  } waiting{pool_, pool_.Pump};
  pool_.Pump = [&, saved = waiting.saved] {
    if (!commit_failed && door_.Due() && !Commit()) commit_failed = true;
    if (saved) saved();
  };
  NzbOutcome outcome = NzbOutcome::kComplete;
  while (!pool_.Empty()) {
    if (commit_failed) {
      pool_.Clear();
      return NzbOutcome::kWriteFailed;
    }
    if (Interrupted && Interrupted()) {
      pool_.Clear();
      outcome = NzbOutcome::kInterrupted;
      break;
    }
    Fetched* got = nullptr;
    try {
      got = &pool_.Next();
    } catch (const ETcpIpError& e) {
      failure_ = SjisToUtf8(e.what());  // the network's texts are Shift-JIS
      pool_.Clear();
      outcome = NzbOutcome::kLoginFailed;
      break;
    }
    const size_t i = static_cast<size_t>(got->id >> 32);
    const size_t j = static_cast<size_t>(got->id & 0xffffffffu);
    const NzbFile& f = doc.files[i];
    const NzbSegment& s = f.segments[j];
    NzbFileResult& r = results_[i];
    const std::string where = r.name + " セグメント " + std::to_string(s.number) + ": ";
    const int code = got->codes.empty() ? 0 : got->codes[0];
    if (!got->failure.empty()) {
      ++r.failed;
      Say(where + SjisToUtf8(got->failure));
    } else if (code == 222) {
      if (got->server >= 0) ++from[static_cast<size_t>(got->server)];
      if (!Store(i, f, s, *got)) {
        pool_.Clear();
        outcome = NzbOutcome::kWriteFailed;
        break;
      }
    } else if (ClassifyCode(code) == Failure::kMissing) {
      // Missing everywhere in this run; later runs ask again a few times.
      ++r.missing;
      const uint32_t runs = missing_runs[i].count(s.number) ? missing_runs[i][s.number] + 1 : 1;
      if (runs <= kMissingRetries) ++r.missing_later;
      if (!Journal("m " + std::to_string(i) + " " + std::to_string(s.number) + " " +
                   std::to_string(runs) + " " + std::to_string(now))) {
        pool_.Clear();
        outcome = NzbOutcome::kWriteFailed;
        break;
      }
      Say(where + (from.size() > 1 ? "どのサーバーにもありません（" : "サーバーにありません（") +
          std::to_string(code) + "）");
    } else {
      ++r.failed;
      Say(where + std::to_string(code) + " " + (got->status.empty() ? "" : got->status[0]));
    }
    if (Progress) Progress(i, r.done + r.missing + r.failed, r.segments);
  }
  // What was handed off counts only once it is on disk.
  if (!Commit()) return NzbOutcome::kWriteFailed;
  if (from.size() > 1) {
    std::string line = "NZB 取得元:";
    for (size_t k = 0; k < from.size(); ++k)
      line += (k == 0 ? " " : "、") + SjisToUtf8(pool_.Servers()[k].name) + " " +
              std::to_string(from[k]) + " 件";
    Say(line);
  }
  if (outcome != NzbOutcome::kComplete) return outcome;
  if (!KeepIncomplete() || !Commit() || !MendSets() || !Commit()) return NzbOutcome::kWriteFailed;
  if (!UnpackArchives(doc)) return NzbOutcome::kWriteFailed;

  // Every file by name and place: a cron log is searched for them.
  for (const NzbFileResult& r : results_) {
    if (!r.Complete()) continue;
    const bool now = !r.paths.empty();
    Say(std::string(now ? "完了" : "完了済み") + (r.unpacked ? "（展開して削除）" : " ") +
        (r.file.empty() ? OutDir + r.name : r.file));
  }
  for (const NzbFileResult& r : results_) {
    if (r.Complete()) continue;
    outcome = NzbOutcome::kIncomplete;
    std::string why;
    if (r.missing) why += "欠落 " + std::to_string(r.missing) + "/" + std::to_string(r.segments) + " セグメント";
    if (r.missing_later)
      why += "（うち " + std::to_string(r.missing_later) + " は 1 時間後以降の実行で再取得）";
    if (r.failed) why += std::string(why.empty() ? "" : "、") + "取得失敗 " + std::to_string(r.failed);
    if (r.decoded && r.damaged) why += std::string(why.empty() ? "" : "、") + "サイズまたは CRC 不一致";
    if (r.kept) why += "、不完全なまま保存 " + r.file;
    if (why.empty()) why = "復号できません";
    Say("不完全: " + r.name + "（" + why + "）");
  }
  return outcome;
}

NzbOutcome FetchNzbFile(const std::string& path, const Settings& settings, TDecode& decoder,
                        const NzbFetch& fetch, std::string& failure) {
  auto say = [&fetch](const std::string& utf8) {
    if (fetch.Report) fetch.Report(utf8);
  };
  NzbDocument doc;
  std::string bytes;
  failure.clear();
  if (!LoadNzb(path, doc, failure) || !ReadFileContents(path, bytes)) {
    if (failure.empty()) failure = "NZB ファイルを読めません: " + path;
    say(failure);
    return NzbOutcome::kUnreadable;
  }
  say("NZB " + path);
  // The main server, then the backups level by level, in one pool. A TLS
  // value that is no mode connects nowhere.
  std::vector<FetchPool::Server> servers;
  try {
    T_NNTP main;
    ApplyServerSettings(main, settings);
    const std::string port = std::to_string(main.Port);
    servers.push_back({settings.GetInt("CONN"), 0,
                       settings.GetText("ADDR") + (port == "119" ? "" : ":" + port),
                       [&settings](T_NNTP& client, int) {
                         client.Hostname = settings.GetText("ADDR");
                         ApplyServerSettings(client, settings);
                         ApplyCredentials(client, settings);
                       }});
    for (FetchPool::Server& b : BackupPoolServers(settings, main)) servers.push_back(std::move(b));
  } catch (const ETlsError& e) {
    failure = e.what();
    say(failure);
    return NzbOutcome::kUnreadable;
  }
  // Only with backups do the reasons need the server's name.
  if (servers.size() == 1) servers[0].name.clear();
  FetchPool pool(std::move(servers));
  // The main server's connections come into use only as far as they speed
  // the download up.
  pool.Ramp = true;
  pool.Pump = fetch.Pump;
  NzbDownload download(pool, decoder);
  download.OutDir = WithTrailingBackslash(SjisToUtf8(settings.GetText("OUTD")));
  download.WorkDir = WithTrailingBackslash(SjisToUtf8(settings.GetText("WRKD")));
  download.Interrupted = fetch.Interrupted;
  download.Unpack = settings.GetBool("UNPACK");
  download.UnpackRemove = settings.GetBool("UNPACKDEL");
  download.MendPar2 = settings.GetBool("PAR2");
  download.Report = fetch.Report;
  if (fetch.Progress) {
    download.Progress = [&fetch, &doc](size_t file, size_t done, size_t total) {
      fetch.Progress(doc, file, done, total);
    };
  }
  if (fetch.Loaded) fetch.Loaded(doc);
  const NzbOutcome outcome = download.Run(doc, NzbDownload::KeyOf(bytes));
  for (const std::string& reason : pool.GivenUp()) say("NZB: " + SjisToUtf8(reason));
  failure = download.Failure();
  if (!failure.empty()) say(failure);
  pool.Close();
  const auto& results = download.Results();
  const size_t complete = static_cast<size_t>(std::count_if(
      results.begin(), results.end(), [](const NzbFileResult& r) { return r.Complete(); }));
  if (outcome == NzbOutcome::kComplete)
    say("NZB: すべて完了（" + std::to_string(complete) + " ファイル、出力先 " + download.OutDir + "）");
  else if (outcome == NzbOutcome::kIncomplete)
    say("NZB: 完了 " + std::to_string(complete) + " / " + std::to_string(results.size()) +
        " ファイル、出力先 " + download.OutDir);
  return outcome;
}

}  // namespace tamso
