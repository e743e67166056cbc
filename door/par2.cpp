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
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "state/durable.h"
#include "state/filehelpers.h"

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
  for (std::string_view keep : {"You ", "Target:", "Repair", "All files", "repair", "Verifying"})
    if (line.starts_with(keep)) return true;
  return false;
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

std::vector<Par2Set> CompletedPar2Sets(const std::string& dir_in,
                                       const std::vector<std::string>& written,
                                       std::vector<Par2Refusal>* refused) {
  const std::string dir = WithTrailingBackslash(dir_in);
  const std::set<std::string> fresh(written.begin(), written.end());
  // Set name -> the par2 files of it this pass wrote; the index (name.par2)
  // first when there is one.
  std::map<std::string, std::vector<std::string>> par2_files;
  for (const std::string& name : fresh) {
    const std::string set = Par2SetName(name);
    if (set.empty() || !SafePar2Name(name)) continue;
    par2_files[set].push_back(name);
  }
  std::vector<Par2Set> sets;
  for (auto& [set_name, files] : par2_files) {
    const size_t index_size = set_name.size() + 5;
    std::sort(files.begin(), files.end(), [&](const std::string& a, const std::string& b) {
      const bool ai = a.size() == index_size, bi = b.size() == index_size;
      return ai != bi ? ai : a < b;
    });
    std::string bytes;
    std::vector<std::string> names;
    std::string index;
    for (const std::string& f : files) {
      struct stat st;
      if (::stat((dir + f).c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) > kMaxIndexBytes)
        continue;
      if (!ReadFileContents(dir + f, bytes)) continue;
      names = Par2FileNames(bytes);
      if (!names.empty()) {
        index = f;
        break;
      }
    }
    if (names.empty()) continue;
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
      return !fresh.count(n) && ::lstat((dir + n).c_str(), &st) == 0;
    });
    if (foreign != names.end()) {
      refuse(*foreign, true);
      continue;
    }
    const bool all_there = std::all_of(names.begin(), names.end(),
                                       [&](const std::string& n) { return Exists(dir + n); });
    if (all_there) sets.push_back({dir, index, std::move(names), std::move(files)});
  }
  return sets;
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
  std::string report;
  const std::string index = set.dir + set.index;
  int code = Run({"verify", "--", index}, set.dir, report, outcome.reason);
  ReadPar2Counts(report, outcome);
  if (code == 0) {
    outcome.kind = Par2Outcome::kVerified;
    return outcome;
  }
  if (code == 2) {
    outcome.kind = Par2Outcome::kNotRepairable;
    return outcome;
  }
  if (code != 1) {
    if (outcome.reason.empty()) outcome.reason = "par2 verify exit status " + std::to_string(code);
    return outcome;
  }

  // par2 repairs in a directory of Tamso's own beside the set: it renames
  // each damaged file to "name.1" and writes the repaired one anew, and a
  // repair that fails or is cut short must leave the set's directory as it
  // was. The set's files are linked there (copied where links are not to be
  // had), and only a file par2 made anew and verified comes back.
  RemoveStaleTemps(set.dir);  // a repair a kill cut short
  const std::string scratch = TempPathBeside(set.dir + "x") + "/";
  if (::mkdir(scratch.c_str(), 0700) != 0) {
    outcome.reason = scratch + ": " + std::strerror(errno);
    return outcome;
  }
  std::vector<std::string> names = set.files;
  names.insert(names.end(), set.par2.begin(), set.par2.end());
  if (std::find(names.begin(), names.end(), set.index) == names.end()) names.push_back(set.index);
  for (const std::string& name : names) {
    std::error_code ec;
    if (::link((set.dir + name).c_str(), (scratch + name).c_str()) != 0 &&
        !std::filesystem::copy_file(set.dir + name, scratch + name, ec)) {
      outcome.reason = set.dir + name + ": " + (ec ? ec.message() : std::strerror(errno));
      std::filesystem::remove_all(scratch, ec);
      return outcome;
    }
  }
  report.clear();
  code = Run({"repair", "--", set.index}, scratch, report, outcome.reason);
  if (code != 0 && outcome.reason.empty())
    outcome.reason = "par2 repair exit status " + std::to_string(code);
  std::vector<std::string> mended;
  if (code == 0) {
    for (const std::string& name : set.files) {
      struct stat was, now;
      if (::stat((scratch + name).c_str(), &now) != 0 || !S_ISREG(now.st_mode)) continue;
      if (::stat((set.dir + name).c_str(), &was) == 0 && was.st_dev == now.st_dev &&
          was.st_ino == now.st_ino)
        continue;  // whole already: the same file
      if (!SyncFile(scratch + name) ||
          ::rename((scratch + name).c_str(), (set.dir + name).c_str()) != 0) {
        outcome.reason = set.dir + name + ": " + std::strerror(errno);
        break;
      }
      mended.push_back(set.dir + name);
    }
  }
  if (!mended.empty()) SyncDirectoryOf(mended.front());
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  if (code == 0 && outcome.reason.empty()) outcome.kind = Par2Outcome::kRepaired;
  return outcome;
}

}  // namespace tamso
