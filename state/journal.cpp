#include "state/journal.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <utility>

#include "state/durable.h"
#include "state/filehelpers.h"
#include "state/places.h"
#include "state/sjis.h"

namespace tamso {
namespace {

using Clock = std::chrono::steady_clock;

// The journal this process appends to, kept open between records.
struct Writer {
  std::string path;  // as the caller names it
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string pending;             // records not written yet
  bool dirty = false;              // records written, not synced
  bool created = false;            // its name not synced yet
  std::vector<std::string> files;  // whose directories are not synced yet
  Clock::time_point synced;
};

Writer& Current() {
  static Writer journal;
  return journal;
}

bool Open(Writer& j, std::string_view path);
bool Close(Writer& j, bool records);

// Writes the records gathered since the last write, with one write: a kill
// leaves them whole or (in theory) the last one cut, never lost once written.
bool WritePending(Writer& j) {
  if (j.pending.empty()) return true;
  const std::string text = std::exchange(j.pending, {});
  // Still the file under that name? (A save may have removed it.)
  if (!Open(j, std::string(j.path))) return false;
  errno = 0;
  if (!WriteAll(j.fd, text)) {
    const int err = errno ? errno : ENOSPC;
    Close(j, true);  // the next open cuts off what was written of it
    errno = err;
    return false;
  }
  j.dirty = true;
  return true;
}

// The directories of the files the records count on; with `records` the
// records too (a save that folds them in needs only the files). Records
// still gathering are written either way.
bool Flush(Writer& j, bool records) {
  int err = 0;
  if (!WritePending(j)) err = errno;
  if (!SyncDirectoriesOf(j.files)) err = errno;
  j.files.clear();
  if (records) {
    if (j.dirty && j.fd >= 0 && ::fdatasync(j.fd) != 0 && err == 0) err = errno;
    if (j.created && !SyncDirectoryOf(FsPath(j.path)) && err == 0) err = errno;
    j.dirty = j.created = false;
    j.synced = Clock::now();
  }
  errno = err;
  return err == 0;
}

bool Close(Writer& j, bool records) {
  const bool ok = Flush(j, records);
  const int err = errno;
  if (j.fd >= 0) ::close(j.fd);
  j = Writer();
  errno = err;
  return ok;
}

// Opens `path` for appending, unless it is open already (and still the file
// under that name). What follows the last whole record goes first: a record
// appended to a cut one would name another article.
bool Open(Writer& j, std::string_view path) {
  const std::string fs = FsPath(path);
  if (j.fd >= 0 && j.path == path) {
    struct stat st;
    if (::stat(fs.c_str(), &st) == 0 && st.st_dev == j.dev && st.st_ino == j.ino) return true;
  }
  if (j.fd >= 0) Close(j, true);  // another journal's: its failure is not this one's
  int fd = ::open(fs.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  const bool created = fd < 0 && errno == ENOENT;
  if (created) fd = ::open(fs.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::string text;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && ReadFileContents(path, text);
  if (ok && !text.empty() && !text.ends_with("\r\n")) {
    const size_t end = text.rfind("\r\n");
    ok = ::ftruncate(fd, end == std::string::npos ? 0 : static_cast<off_t>(end + 2)) == 0;
  }
  if (!ok) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return false;
  }
  j.path = path;
  j.fd = fd;
  j.dev = st.st_dev;
  j.ino = st.st_ino;
  j.created = created;
  j.synced = Clock::now();
  return true;
}

// Appends one whole line. Lines gather and go out together at the next
// sync (or once 64 KiB wait): a durability point's records cost one write,
// not one each. `renamed`: files it counts on.
bool Append(std::string_view path, const std::string& record,
            const std::vector<std::string>& renamed) {
  Writer& j = Current();
  if ((j.fd < 0 || j.path != path) && !Open(j, path)) return false;
  j.pending += record;
  j.files.insert(j.files.end(), renamed.begin(), renamed.end());
  return j.pending.size() < 64 * 1024 || WritePending(j);
}

// An intent record, see journal.h.
struct Intent {
  int64_t article = 0;
  std::string group;
  std::vector<std::pair<std::string, std::string>> renames;  // temporary name, name
  std::vector<std::string> removals;
};

// "I <article> <group> <count> <temporary> <name> ... <part> ..." or, for
// an intent given up, "U <article> <group>"; all but numbers in hex.
bool ParseIntent(std::string_view line, Intent& intent, bool& given_up) {
  if (!line.starts_with("I ") && !line.starts_with("U ")) return false;
  given_up = line[0] == 'U';
  std::vector<std::string_view> f;
  for (size_t at = 2, blank; at <= line.size(); at = blank + 1) {
    blank = std::min(line.find(' ', at), line.size());
    f.push_back(line.substr(at, blank - at));
  }
  auto number = [](std::string_view t, auto& n) {
    const auto [stop, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    return ec == std::errc() && stop == t.data() + t.size();
  };
  if (f.size() < 2 || !number(f[0], intent.article) || intent.article <= 0 ||
      !Unhex(f[1], intent.group))
    return false;
  if (given_up) return f.size() == 2;
  size_t count = 0;
  if (f.size() < 3 || !number(f[2], count) || f.size() - 3 < 2 * count) return false;
  std::string a, b;
  for (size_t i = 3; i < f.size(); ++i) {
    if (!Unhex(f[i], a) || a.empty()) return false;
    if (i < 3 + 2 * count) {
      if (!Unhex(f[++i], b) || b.empty()) return false;
      intent.renames.emplace_back(a, b);
    } else {
      intent.removals.push_back(a);
    }
  }
  return true;
}

std::string Resolved(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string s(real);
  std::free(real);
  return s;
}

// `dir` is `tree` or lies below it (both resolved).
bool Inside(const std::string& dir, const std::string& tree) {
  if (tree.empty() || !dir.starts_with(tree)) return false;
  return dir.size() == tree.size() || tree.back() == '/' || dir[tree.size()] == '/';
}

// "<prefix>_<number>.sep", the split store's part files.
bool IsPartName(std::string_view name) {
  if (!name.ends_with(".sep")) return false;
  name.remove_suffix(4);
  const size_t us = name.rfind('_');
  if (us == std::string_view::npos || us == 0) return false;
  const std::string_view digits = name.substr(us + 1);
  return !digits.empty() && digits.size() <= 9 && digits[0] != '0' &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A name a decoded file may have: no directory, not hidden, none of Tamso's own.
bool IsDecodedName(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         !IsOwnFileName(name);
}

// For the run log: a path from the journal, no control bytes.
std::string Shown(std::string_view text) {
  std::string s;
  for (char c : text) s += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  return s;
}

// An intent record may only give Tamso's temporary files their names in
// the same directory, inside the output and work trees, and remove the
// split store's parts inside the work tree: a record is read back from
// disk, and another hand could have written it. `checked` gets the paths
// with their directories resolved (what was checked is what is touched);
// false with `why` (Shift-JIS) for anything else.
bool CheckIntent(const Intent& intent, const ReplayPlaces& places, Intent& checked,
                 std::string& why) {
  std::vector<std::string> trees;
  for (const std::string& t : places.trees)
    if (std::string r = Resolved(FsPath(t)); !r.empty()) trees.push_back(std::move(r));
  const std::string work = places.work.empty() ? std::string() : Resolved(FsPath(places.work));
  const std::string kept = places.kept.empty() ? std::string() : Resolved(FsPath(places.kept));
  auto split = [](const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::pair<std::string, std::string>(".", path);
    return std::pair(slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1));
  };
  auto refuse = [&](const std::string& path, std::string_view reason) {
    why = Utf8ToSjis(Shown(path)) + " " + std::string(reason);
    return false;
  };
  checked = Intent{intent.article, intent.group, {}, {}};
  for (const auto& [temp, name] : intent.renames) {
    const auto [temp_dir, temp_base] = split(temp);
    const auto [dir, base] = split(name);
    if (!IsTempName(temp_base)) return refuse(temp, "は一時ファイルの名前ではありません"_sj);
    if (!IsDecodedName(base)) return refuse(name, "は受信したファイルの名前にできません"_sj);
    const std::string real = Resolved(FsPath(dir));
    if (real.empty()) return refuse(name, "のディレクトリがありません"_sj);
    if (Resolved(FsPath(temp_dir)) != real)
      return refuse(name, "は一時ファイルと別のディレクトリです"_sj);
    if (!std::any_of(trees.begin(), trees.end(), [&](const std::string& t) { return Inside(real, t); }))
      return refuse(name, "は出力・作業ディレクトリの外です"_sj);
    checked.renames.emplace_back(real + "/" + temp_base, real + "/" + base);
  }
  for (const std::string& part : intent.removals) {
    const auto [dir, base] = split(part);
    const std::string real = Resolved(FsPath(dir));
    if (!IsPartName(base)) {
      if (kept.empty() || !IsKeptCopyName(base))
        return refuse(part, "は分割パーツのファイルではありません"_sj);
      if (real != kept) return refuse(part, "は出力ディレクトリにありません"_sj);
    } else if (real.empty() || !Inside(real, work)) {
      return refuse(part, "は作業ディレクトリの外です"_sj);
    }
    checked.removals.push_back(real + "/" + base);
  }
  return true;
}

// Finishes a hand-off that a kill cut short after its intent record: true
// when every file is under its name (the set's parts are then removed).
// A file neither under its temporary name nor under its name (removed since
// by the user) leaves the article to be fetched again, and so does a name
// taken by another file meanwhile (its temporary file then goes as stale).
bool FinishIntent(const Intent& intent) {
  std::vector<std::string> touched;
  bool placed = true;
  for (const auto& [temp, name] : intent.renames) {
    const std::string target = FsPath(name);
    if (::renameat2(AT_FDCWD, FsPath(temp).c_str(), AT_FDCWD, target.c_str(),
                    RENAME_NOREPLACE) == 0) {
      touched.push_back(name);
      continue;
    }
    struct stat st;
    if (errno != ENOENT || ::lstat(target.c_str(), &st) != 0) placed = false;
  }
  if (placed) {
    // The files under their names on disk before the parts go.
    SyncDirectoriesOf(touched);
    touched.clear();
    for (const std::string& part : intent.removals)
      if (::unlink(FsPath(part).c_str()) == 0) touched.push_back(part);
  }
  SyncDirectoriesOf(touched);
  return placed;
}

}  // namespace

std::string JournalPath(std::string_view read_state_path) {
  return std::string(read_state_path) + ".jnl";
}

bool PrepareJournal(std::string_view path) { return path.empty() || Open(Current(), path); }

bool AppendJournal(std::string_view path, std::string_view group, int64_t article,
                   const std::vector<std::string>& renamed) {
  if (path.empty()) return SyncDirectoriesOf(renamed);
  std::string record = std::to_string(article);
  record.append(" ").append(group).append("\r\n");
  return Append(path, record, renamed);
}

std::string IntentRecord(std::string_view group, int64_t article,
                         const std::vector<std::pair<std::string, std::string>>& renames,
                         const std::vector<std::string>& removals) {
  std::string record = "I " + std::to_string(article) + " " + Hex(group) + " " +
                       std::to_string(renames.size());
  for (const auto& [temp, name] : renames) record.append(" ").append(Hex(temp)).append(" ").append(Hex(name));
  for (const std::string& part : removals) record.append(" ").append(Hex(part));
  return record;
}

bool FinishIntentRecord(std::string_view line, const ReplayPlaces& places, std::string& group,
                        int64_t& article, bool& placed) {
  Intent intent, checked;
  bool given_up = false;
  if (!ParseIntent(line, intent, given_up) || given_up) return false;
  group = intent.group;
  article = intent.article;
  std::string why;
  placed = CheckIntent(intent, places, checked, why) && FinishIntent(checked);
  if (!why.empty() && places.log)
    places.log("中断された引き渡しを取り消しました（"_sj + Shown(intent.group) + " " +
               std::to_string(intent.article) + "）: " + why);
  return true;
}

bool AppendIntent(std::string_view path, std::string_view group, int64_t article,
                  const std::vector<std::pair<std::string, std::string>>& renames,
                  const std::vector<std::string>& removals) {
  if (path.empty()) return true;
  return Append(path, IntentRecord(group, article, renames, removals) + "\r\n", {});
}

bool SyncJournal(std::string_view path) {
  Writer& j = Current();
  if (path.empty() || j.fd < 0 || j.path != path) return true;
  return Flush(j, true);
}

bool SyncJournalFiles(std::string_view path) {
  Writer& j = Current();
  if (path.empty() || j.fd < 0 || j.path != path) return true;
  return Flush(j, false);
}

size_t ReplayJournal(std::string_view path, GroupTable& table, const ReplayPlaces& places) {
  std::string text;
  if (!ReadFileContents(path, text)) return 0;
  size_t applied = 0;
  auto done = [&](std::string_view group, int64_t article) {
    const int row = table.FindRow(group);
    if (row < 0) return;
    table.MarkArticleDone(row, article);
    ++applied;
  };
  // Intents whose article has no record after them, in the journal's order.
  std::vector<Intent> open;
  auto close = [&](std::string_view group, int64_t article) {
    std::erase_if(open, [&](const Intent& i) { return i.article == article && i.group == group; });
  };
  size_t pos = 0;
  for (size_t end; (end = text.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
    const std::string_view line = std::string_view(text).substr(pos, end - pos);
    Intent intent;
    bool given_up = false;
    if (ParseIntent(line, intent, given_up)) {
      close(intent.group, intent.article);  // a later try of the same article counts
      if (!given_up) open.push_back(std::move(intent));
      continue;
    }
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    int64_t article = 0;
    const auto [stop, ec] = std::from_chars(line.data(), line.data() + blank, article);
    if (ec != std::errc() || stop != line.data() + blank || article <= 0) continue;
    close(line.substr(blank + 1), article);
    done(line.substr(blank + 1), article);
  }
  bool finished = false;
  for (const Intent& intent : open) {
    // Its record now, done or given up: a later start must not remove
    // parts of another set that took the same names meanwhile.
    finished = true;
    Intent checked;
    std::string why;
    if (!CheckIntent(intent, places, checked, why)) {
      if (places.log)
        places.log("中断された引き渡しを取り消しました（記事 "_sj + std::to_string(intent.article) +
                   " " + Shown(intent.group) + "）: "_sj + why);
      Append(path, "U " + std::to_string(intent.article) + " " + Hex(intent.group) + "\r\n", {});
      continue;
    }
    if (!FinishIntent(checked)) {
      Append(path, "U " + std::to_string(intent.article) + " " + Hex(intent.group) + "\r\n", {});
      continue;
    }
    AppendJournal(path, intent.group, intent.article);
    done(intent.group, intent.article);
  }
  if (finished) SyncJournal(path);
  return applied;
}

void ClearJournal(std::string_view path) {
  if (path.empty()) return;
  Writer& j = Current();
  if (j.path == path) Close(j, false);
  // Not synced: a journal back after a power cut is replayed onto a state
  // that holds its records already.
  ::unlink(FsPath(path).c_str());
}

}  // namespace tamso
