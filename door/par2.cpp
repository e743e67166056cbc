#include "door/par2.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "state/durable.h"
#include "state/filehelpers.h"
#include "state/places.h"
#include "door/door.h"
#include "door/fsutil.h"
#include "state/fnv.h"

extern char** environ;

namespace tamso {

namespace {

constexpr std::string_view kMagic("PAR2\0PKT", 8);
constexpr std::string_view kFileDesc("PAR 2.0\0FileDesc", 16);
constexpr size_t kHeaderSize = 64;
constexpr size_t kFileDescFixed = 56;  // file id, two hashes, length
// An index file is small; a recovery volume repeats the descriptions early.
constexpr size_t kMaxIndexBytes = 16 << 20;
// The lines of par2's report that are kept; the rest is progress.
constexpr size_t kMaxReport = 64 << 10;
constexpr std::string_view kLedgerPrefix = "tamso-posting-";
constexpr size_t kMaxLedgerBytes = 8 << 20;
// The names the extra files have where par2 works: its own, so that par2
// reads a misnamed recovery volume as one and no name of a stranger's
// reaches its command line; hidden, so that no name of the set is one.
constexpr std::string_view kExtraPrefix = ".tamso-extra-";

uint64_t LittleEndian64(std::string_view b) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[static_cast<size_t>(i)]);
  return v;
}

bool EndsWithNoCase(std::string_view s, std::string_view tail) {
  if (s.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    char c = s[s.size() - tail.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != tail[i]) return false;
  }
  return true;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The first number after `key` in `text`, or -1.
int64_t NumberAfter(std::string_view text, std::string_view key) {
  const size_t at = text.find(key);
  if (at == std::string_view::npos) return -1;
  const char* p = text.data() + at + key.size();
  int64_t v = -1;
  std::from_chars(p, text.data() + text.size(), v);
  return v;
}

// A report line worth keeping (not a progress line).
bool ReportLine(std::string_view line) {
  for (std::string_view keep :
       {"You ", "Target:", "File:", "Repair", "All files", "repair", "Verifying"})
    if (line.starts_with(keep)) return true;
  return false;
}

// The first `n` bytes of a file (fewer when it is shorter).
bool ReadFirstBytes(const std::string& path, size_t n, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  out.resize(n);
  const ssize_t got = ::pread(fd, out.data(), n, 0);
  ::close(fd);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return got >= 0;
}

bool SyncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::vector<std::string> Par2FileNames(std::string_view bytes) {
  std::vector<std::string> names;
  size_t at = 0;
  while ((at = bytes.find(kMagic, at)) != std::string_view::npos) {
    if (bytes.size() - at < kHeaderSize) break;
    const uint64_t length = LittleEndian64(bytes.substr(at + 8, 8));
    if (length < kHeaderSize || length % 4 != 0 || length > bytes.size() - at) {
      at += kMagic.size();
      continue;
    }
    const std::string_view packet = bytes.substr(at, length);
    if (packet.substr(48, 16) == kFileDesc && length > kHeaderSize + kFileDescFixed) {
      std::string_view name = packet.substr(kHeaderSize + kFileDescFixed);
      while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
      if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
    }
    at += length;
  }
  return names;
}

bool SafePar2Name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.front() == '-') return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  return true;
}

std::string Par2SetName(std::string_view file_name) {
  if (!EndsWithNoCase(file_name, ".par2")) return "";
  std::string_view base = file_name.substr(0, file_name.size() - 5);
  // ".volNN+NN" (or "-") of a recovery volume.
  const size_t vol = base.rfind(".vol");
  if (vol != std::string_view::npos) {
    const std::string_view tail = base.substr(vol + 4);
    const size_t sign = tail.find_first_of("+-");
    auto digits = [](std::string_view s) {
      return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (sign != std::string_view::npos && digits(tail.substr(0, sign)) &&
        digits(tail.substr(sign + 1)))
      base = base.substr(0, vol);
  }
  return std::string(base);
}

bool Par2MayCreate(std::string_view name) {
  return SafePar2Name(name) && name.front() != '.' && !IsOwnFileName(name) && !IsTempName(name);
}

std::vector<Par2Set> Par2SetsOf(const std::string& dir_in, const std::vector<std::string>& posting,
                                std::vector<Par2Refusal>* refused,
                                const std::vector<std::string>* fresh) {
  const std::string dir = WithTrailingBackslash(dir_in);
  // A posting without a par2 file has no set (most of them: asked once per pass).
  if (std::none_of(posting.begin(), posting.end(),
                   [](const std::string& n) { return !Par2SetName(n).empty(); }))
    return {};
  // The posting's files that are there as plain files.
  std::vector<std::string> mine;
  std::set<std::string> ours;
  for (const std::string& name : posting)
    if (SafePar2Name(name) && !ours.contains(name) && Exists(dir + name)) {
      mine.push_back(name);
      ours.insert(name);
    }
  // Set name -> its par2 files; the index (name.par2) first when there is one.
  std::map<std::string, std::vector<std::string>> par2_files;
  for (const std::string& name : mine) {
    const std::string set = Par2SetName(name);
    if (!set.empty()) par2_files[set].push_back(name);
  }
  struct Found {
    std::string index;
    std::vector<std::string> names, files;
  };
  std::vector<Found> found;
  std::set<std::string> known;  // every name a set of the posting has or describes
  for (auto& [set_name, files] : par2_files) {
    const size_t index_size = set_name.size() + 5;
    std::sort(files.begin(), files.end(), [&](const std::string& a, const std::string& b) {
      const bool ai = a.size() == index_size, bi = b.size() == index_size;
      return ai != bi ? ai : a < b;
    });
    std::string bytes;
    Found f;
    for (const std::string& file : files) {
      struct stat st;
      if (::stat((dir + file).c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) > kMaxIndexBytes)
        continue;
      if (!ReadFileContents(dir + file, bytes)) continue;
      f.names = Par2FileNames(bytes);
      if (!f.names.empty()) {
        f.index = file;
        break;
      }
    }
    if (f.names.empty()) continue;
    f.files = files;
    known.insert(f.names.begin(), f.names.end());
    known.insert(files.begin(), files.end());
    found.push_back(std::move(f));
  }
  // A fresh file no set knows may be a misnamed volume of any of them.
  const bool stranger = fresh && std::any_of(fresh->begin(), fresh->end(), [&](const std::string& n) {
                          return ours.count(n) && !known.count(n);
                        });
  std::vector<Par2Set> sets;
  for (Found& f : found) {
    const std::string& index = f.index;
    std::vector<std::string>& names = f.names;
    auto among = [&](const std::vector<std::string>& list) {
      return std::any_of(list.begin(), list.end(), [&](const std::string& n) {
        return std::find(fresh->begin(), fresh->end(), n) != fresh->end();
      });
    };
    if (fresh && !stranger && !among(names) && !among(f.files)) continue;
    auto refuse = [&](const std::string& name, bool foreign) {
      if (refused) refused->push_back({index, name, foreign});
    };
    const auto unsafe = std::find_if(names.begin(), names.end(),
                                     [](const std::string& n) { return !SafePar2Name(n); });
    if (unsafe != names.end()) {
      refuse(*unsafe, false);
      continue;
    }
    // Someone else's file: par2 would rename, rewrite and remove it.
    const auto foreign = std::find_if(names.begin(), names.end(), [&](const std::string& n) {
      struct stat st;
      return !ours.count(n) && ::lstat((dir + n).c_str(), &st) == 0;
    });
    if (foreign != names.end()) {
      refuse(*foreign, true);
      continue;
    }
    // A missing name the repair would make: only one a decoded file may have.
    const auto hidden = std::find_if(names.begin(), names.end(), [&](const std::string& n) {
      return !ours.count(n) && !Par2MayCreate(n);
    });
    if (hidden != names.end()) {
      refuse(*hidden, false);
      continue;
    }
    Par2Set set{dir, index, std::move(names), f.files, {}};
    for (const std::string& name : mine)
      if (std::find(set.files.begin(), set.files.end(), name) == set.files.end() &&
          std::find(f.files.begin(), f.files.end(), name) == f.files.end())
        set.extra.push_back(name);
    sets.push_back(std::move(set));
  }
  return sets;
}

std::vector<Par2Mended> MendPosting(const Par2Runner& runner, const std::string& dir,
                                    const std::vector<std::string>& posting,
                                    const std::vector<std::string>& fresh,
                                    const std::function<void(const std::string&)>& say,
                                    bool& missing_told) {
  std::vector<Par2Mended> mended;
  std::vector<Par2Refusal> refused;
  std::vector<Par2Set> sets = Par2SetsOf(dir, posting, &refused, &fresh);
  for (const Par2Refusal& r : refused) {
    std::string name;
    for (unsigned char c : r.name) {
      if (c >= 0x20 && c != 0x7f) {
        name += static_cast<char>(c);
      } else {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        name += hex;
      }
    }
    say("PAR2 検証しません " + WithTrailingBackslash(dir) + r.index + "（" + name +
        (r.foreign ? " はこの投稿のファイルではありません）" : " はファイル名として使えません）"));
  }
  if (sets.empty()) return mended;
  if (!runner.Installed()) {
    if (!missing_told) say("PAR2 par2 が見つからないので検証と修復をしません（Debian の par2 パッケージ）");
    missing_told = true;
    return mended;
  }
  for (Par2Set& set : sets) {
    Par2Outcome outcome = runner.VerifyAndRepair(set);
    mended.push_back({std::move(set), std::move(outcome)});
    say(Par2OutcomeText(mended.back()));
  }
  return mended;
}

std::string Par2Ledger::RecordPath(const std::string& work_dir, const std::string& out_dir) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(Fnv1a(out_dir)));
  return WithTrailingBackslash(work_dir) + std::string(kLedgerPrefix) + hex;
}

uint64_t Par2Ledger::PostingKey(std::string_view poster) {
  while (!poster.empty() && (poster.front() == ' ' || poster.front() == '\t')) poster.remove_prefix(1);
  while (!poster.empty() && (poster.back() == ' ' || poster.back() == '\t' || poster.back() == '\r'))
    poster.remove_suffix(1);
  return Fnv1a(poster);
}

bool Par2Ledger::Note(Door& door, const std::string& record, uint64_t posting,
                      const std::string& name, std::string& error) {
  struct stat st;
  // With lines waiting for it, it was found or made in this stretch already.
  if (door.Recording(record)) {
    // looked at once
  } else if (::lstat(record.c_str(), &st) != 0) {
    const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = std::strerror(errno);
      return false;
    }
    ::close(fd);
    door.Created(record);
  } else if (!S_ISREG(st.st_mode)) {
    error = std::strerror(EEXIST);
    return false;
  }
  char key[17];
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(posting));
  door.AppendRecord(record, std::string(key) + " " + Hex(name) + "\n");
  return true;
}

bool Par2Ledger::NoteNew(Door& door, const std::string& record, uint64_t posting,
                         const std::vector<std::string>& known,
                         const std::vector<std::string>& names, std::string& error) {
  for (const std::string& name : names)
    if (std::find(known.begin(), known.end(), name) == known.end() &&
        !Note(door, record, posting, name, error))
      return false;
  return true;
}

std::vector<std::string> Par2Ledger::Files(const std::string& record, uint64_t posting) {
  std::vector<std::string> names;
  std::string text;
  const int fd = ::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return names;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Only the newest lines of a very long record: a posting's files are
    // written close together.
    const off_t size = st.st_size;
    const off_t from = size > static_cast<off_t>(kMaxLedgerBytes) ? size - static_cast<off_t>(kMaxLedgerBytes) : 0;
    text.resize(static_cast<size_t>(size - from));
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, from + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
    if (from > 0) text.erase(0, std::min(text.size(), text.find('\n') + 1));
  }
  ::close(fd);
  char key[17];
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(posting));
  const std::string prefix = std::string(key) + " ";
  std::set<std::string> seen;
  size_t at = 0;
  for (;;) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a cut last line is no record
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    std::string name;
    if (!line.starts_with(prefix) || !Unhex(line.substr(prefix.size()), name)) continue;
    // A name, never a path: the record is a file on disk like any other.
    if (SafePar2Name(name) && seen.insert(name).second) names.push_back(std::move(name));
  }
  return names;
}

bool Par2Ledger::Prune(const std::string& record, const std::string& out_dir, size_t limit) {
  struct stat st;
  if (::lstat(record.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) <= limit)
    return true;
  std::string text;
  if (static_cast<uint64_t>(st.st_size) > kMaxLedgerBytes * 4 || !ReadFileContents(record, text))
    text.clear();  // past all reason: begun anew
  std::vector<std::string_view> lines;  // whole lines, each with its '\n'
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.emplace_back(text.data() + at, end + 1 - at);
  // From the newest line back, the lines of files still there.
  std::vector<std::string_view> keep;
  size_t kept = 0;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view line = *it;
    const size_t blank = line.find(' ');
    std::string name;
    if (blank == std::string_view::npos ||
        !Unhex(line.substr(blank + 1, line.size() - blank - 2), name) || !SafePar2Name(name) ||
        !Exists(WithTrailingBackslash(out_dir) + name))
      continue;
    if (kept + line.size() > limit / 2) break;
    kept += line.size();
    keep.push_back(line);
  }
  std::string out;
  out.reserve(kept);
  for (auto it = keep.rbegin(); it != keep.rend(); ++it) out += *it;
  const std::string temp = TempPathBeside(record);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (!WriteAll(fd, out)) {
    ::close(fd);
    ::unlink(temp.c_str());
    return false;
  }
  return CommitTempFile(fd, temp, record, true);
}

std::string Par2OutcomeText(const Par2Mended& m) {
  const Par2Outcome& r = m.outcome;
  const std::string name = m.set.dir + m.set.index;  // as it is on disk
  std::string blocks = " データブロック " + std::to_string(r.data_blocks_found) + "/" +
                       std::to_string(r.data_blocks_total);
  if (r.recovery_blocks >= 0) blocks += " 回復ブロック " + std::to_string(r.recovery_blocks);
  auto list = [](const std::vector<std::string>& names) {
    std::string t;
    // Plain names: no control bytes (SafePar2Name).
    for (const std::string& n : names) t += (t.empty() ? "" : "、") + n;
    return t;
  };
  switch (r.kind) {
    case Par2Outcome::kVerified:
    case Par2Outcome::kRepaired: {
      std::string t = (r.kind == Par2Outcome::kVerified ? "PAR2 正常 " : "PAR2 修復しました ") +
                      name + blocks;
      if (!r.placed.empty()) t += " 復元 " + list(r.placed);
      if (!r.removed.empty()) t += " 名前違いの写しを削除 " + list(r.removed);
      return t;
    }
    case Par2Outcome::kNotRepairable:
      return "PAR2 修復できません " + name + blocks +
             (r.blocks_missing >= 0 ? " あと " + std::to_string(r.blocks_missing) + " ブロック必要"
                                    : "");
    case Par2Outcome::kFailed: break;
  }
  return "PAR2 失敗 " + name + " " + r.reason;
}

void ReadPar2Counts(std::string_view report, Par2Outcome& outcome) {
  const int64_t found = NumberAfter(report, "You have ");
  const size_t out_of = report.find(" out of ");
  if (found >= 0 && out_of != std::string_view::npos) {
    outcome.data_blocks_found = found;
    outcome.data_blocks_total = NumberAfter(report, " out of ");
  }
  const size_t rec = report.find(" recovery blocks available");
  if (rec != std::string_view::npos) {
    const size_t line = report.rfind("You have ", rec);
    if (line != std::string_view::npos) outcome.recovery_blocks = NumberAfter(report.substr(line), "You have ");
  }
  outcome.blocks_missing = NumberAfter(report, "You need ");
  // A set that is whole says only how many blocks it has.
  if (outcome.data_blocks_total < 0) {
    const int64_t total = NumberAfter(report, "There are a total of ");
    if (total >= 0) outcome.data_blocks_total = outcome.data_blocks_found = total;
  }
}

bool Par2Runner::Installed() const {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return false;
}

int Par2Runner::Run(const std::vector<std::string>& args, const std::string& dir,
                    std::string& report, std::string& reason) const {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    reason = std::strerror(errno);
    return -1;
  }
  std::vector<std::string> argv_strings = {program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    reason = std::string(program) + ": " + std::strerror(spawned);
    return -1;
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  bool timed_out = false;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, 50);
    if (ready > 0) {
      char buf[4096];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        const char c = buf[i];
        if (c == '\n' || c == '\r') {
          if (ReportLine(line) && report.size() + line.size() < kMaxReport) report += line + "\n";
          line.clear();
        } else if (line.size() < 4096) {
          line += c;
        }
      }
    }
    if (pump) pump();
    if (std::chrono::steady_clock::now() > deadline) {
      timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
  }
  if (ReportLine(line) && report.size() + line.size() < kMaxReport) report += line + "\n";
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    reason = "timed out";
    return -1;
  }
  if (!WIFEXITED(status)) {
    reason = "ended by signal " + std::to_string(WTERMSIG(status));
    return -1;
  }
  return WEXITSTATUS(status);
}

Par2Outcome Par2Runner::VerifyAndRepair(const Par2Set& set) const {
  Par2Outcome outcome;
  // par2 works in a directory of Tamso's own beside the set: it renames
  // each damaged file to "name.1", writes the repaired one anew and renames
  // a misnamed file it recognises, and a repair that fails or is cut short
  // must leave the set's directory as it was. The set's files are linked
  // there (copied where links are not to be had), and only a file par2 made
  // and verified comes back.
  RemoveStaleTemps(set.dir);  // a repair a kill cut short
  const std::string scratch = TempPathBeside(set.dir + "x") + "/";
  if (::mkdir(scratch.c_str(), 0700) != 0) {
    outcome.reason = scratch + ": " + std::strerror(errno);
    return outcome;
  }
  struct Gone {
    const std::string& dir;
    ~Gone() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } gone{scratch};

  // What was linked, by the name in the set's directory: the file it was
  // (so that a file put there meanwhile is never replaced or removed).
  std::map<std::string, std::pair<dev_t, ino_t>> linked;
  auto bring = [&](const std::string& name, const std::string& as) {
    struct stat st;
    if (::lstat((set.dir + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;  // not there
    std::error_code ec;
    if (::link((set.dir + name).c_str(), (scratch + as).c_str()) != 0 &&
        !std::filesystem::copy_file(set.dir + name, scratch + as, ec)) {
      outcome.reason = set.dir + name + ": " + (ec ? ec.message() : std::strerror(errno));
      return false;
    }
    linked[name] = {st.st_dev, st.st_ino};
    return true;
  };
  std::vector<std::string> names = set.files;
  names.insert(names.end(), set.par2.begin(), set.par2.end());
  if (std::find(names.begin(), names.end(), set.index) == names.end()) names.push_back(set.index);
  for (const std::string& name : names)
    if (!bring(name, name)) return outcome;
  std::vector<std::string> args = {"verify", "--", set.index};
  std::map<std::string, std::string> extra;  // name in scratch -> the posting's name
  for (const std::string& name : set.extra) {
    std::string head;
    std::string as = std::string(kExtraPrefix) + std::to_string(extra.size());
    // A recovery volume under another name counts only as a ".par2".
    if (ReadFirstBytes(set.dir + name, kMagic.size(), head) && head == kMagic) as += ".par2";
    if (!bring(name, as)) return outcome;
    if (!linked.count(name)) continue;
    extra[as] = name;
    args.push_back(as);
  }

  std::string report;
  int code = Run(args, scratch, report, outcome.reason);
  ReadPar2Counts(report, outcome);
  if (code == 2) {
    outcome.kind = Par2Outcome::kNotRepairable;
    return outcome;
  }
  if (code != 0 && code != 1) {
    if (outcome.reason.empty()) outcome.reason = "par2 verify exit status " + std::to_string(code);
    return outcome;
  }
  // The extra files par2 found to be whole copies of a file of the set.
  std::vector<std::pair<std::string, std::string>> copies;  // extra name, the set's name
  for (size_t at = 0; (at = report.find("File: \"", at)) != std::string::npos;) {
    at += 7;
    const size_t close = report.find('"', at);
    if (close == std::string::npos) break;
    const std::string scratch_name = report.substr(at, close - at);
    const size_t eol = report.find('\n', close);
    const std::string_view rest =
        std::string_view(report).substr(close, (eol == std::string::npos ? report.size() : eol) - close);
    const auto it = extra.find(scratch_name);
    const size_t match = rest.find("is a match for \"");
    if (it == extra.end() || match == std::string_view::npos) continue;
    std::string_view target = rest.substr(match + 16);
    target = target.substr(0, target.find('"'));
    if (std::find(set.files.begin(), set.files.end(), target) != set.files.end())
      copies.emplace_back(it->second, target);
  }
  if (code == 1) {
    std::string repair_report;
    args[0] = "repair";
    code = Run(args, scratch, repair_report, outcome.reason);
    if (code != 0) {
      if (outcome.reason.empty()) outcome.reason = "par2 repair exit status " + std::to_string(code);
      return outcome;
    }
    // What par2 made comes into the set's directory under the set's names:
    // over the posting's own damaged file, never over a file that took the
    // name meanwhile.
    for (const std::string& name : set.files) {
      struct stat was, now;
      if (::lstat((scratch + name).c_str(), &now) != 0 || !S_ISREG(now.st_mode)) continue;
      const bool there = ::lstat((set.dir + name).c_str(), &was) == 0;
      if (there && was.st_dev == now.st_dev && was.st_ino == now.st_ino) continue;  // whole already
      const auto it = linked.find(name);
      if (there && (it == linked.end() || it->second != std::make_pair(was.st_dev, was.st_ino))) {
        outcome.reason = set.dir + name + ": " + std::strerror(EEXIST);
        break;
      }
      if (!SyncFile(scratch + name) ||
          ::renameat2(AT_FDCWD, (scratch + name).c_str(), AT_FDCWD, (set.dir + name).c_str(),
                      there ? 0 : RENAME_NOREPLACE) != 0) {
        outcome.reason = set.dir + name + ": " + std::strerror(errno);
        break;
      }
      outcome.placed.push_back(name);
    }
    if (!outcome.placed.empty() && !SyncDirectoryOf(set.dir + outcome.placed.front()) &&
        outcome.reason.empty())
      outcome.reason = set.dir + ": " + std::strerror(errno);
    if (!outcome.reason.empty()) return outcome;
    outcome.kind = Par2Outcome::kRepaired;
  } else {
    outcome.kind = Par2Outcome::kVerified;
    // par2 looks at the extra files only when something is missing: a copy
    // the posting brought of a file that is whole already (a later pass
    // completing the posting of a file par2 rebuilt) is found here.
    for (const auto& [as, name] : extra) {
      struct stat x;
      if (::stat((scratch + as).c_str(), &x) != 0) continue;
      for (const std::string& target : set.files) {
        struct stat t;
        if (::stat((scratch + target).c_str(), &t) != 0 || t.st_size != x.st_size) continue;
        MappedFile a, b;
        if (a.Open(scratch + as) && b.Open(scratch + target) && a.bytes() == b.bytes()) {
          copies.emplace_back(name, target);
          break;
        }
      }
    }
  }
  // The set is whole: the posting's misnamed copies of its files go (only
  // the very files that were linked, so nothing put there since).
  for (const auto& [name, target] : copies) {
    struct stat st;
    const auto it = linked.find(name);
    if (::lstat((set.dir + name).c_str(), &st) != 0 || it == linked.end() ||
        it->second != std::make_pair(st.st_dev, st.st_ino) ||
        ::unlink((set.dir + name).c_str()) != 0)
      continue;
    outcome.removed.push_back(name);
    outcome.copy_of[name] = target;
  }
  if (!outcome.removed.empty()) SyncDirectoryOf(set.dir + outcome.removed.front());
  return outcome;
}

}  // namespace tamso
