/*
 * Supports crash-safe file writes. Writers create temporaries named .tamso-pid-counter.tmp beside
 * the target, and CommitTempFile fsyncs them and renames them into place. It then fsyncs the
 * directory, so the rename survives a power loss. RemoveStaleTemps deletes temporaries whose
 * owning process no longer exists. In builds with TAMSO_KILL_POINTS, FaultPoint and KillPoint fail
 * or kill the process at named steps chosen through environment variables.
 */
#include "state/durable.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "state/filehelpers.h"

namespace tamso {
namespace {

constexpr std::string_view kTempPrefix = ".tamso-";
constexpr std::string_view kTempSuffix = ".tmp";

std::string DirectoryOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  // A bare name lives in the current directory; "/a" has its slash at 0 and lives in "/".
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// The pid in a temporary name, or 0.
pid_t TempOwner(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return 0;
  name.remove_prefix(kTempPrefix.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos) return 0;
  long pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  // The pid digits must fill everything before the dash and be positive, so 0 can mean "not a
  // temporary name". Example: ".tamso-412-7.tmp" gives 412.
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return 0;
  for (char c : name.substr(dash + 1, name.size() - dash - 1 - kTempSuffix.size()))
    if (c < '0' || c > '9') return 0;
  return static_cast<pid_t>(pid);
}

// A directory under a temporary name and the files in it (it holds no
// directories).
bool RemoveFlatDirectory(int parent, const char* name) {
  // With O_NOFOLLOW a symbolic link under a temporary name is not followed; the open fails and
  // false is returned.
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  while (dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      ::unlinkat(::dirfd(d), e->d_name, 0);
  ::closedir(d);
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

}  // namespace

std::string TempPathBeside(std::string_view path) {
  // The pid together with this process-wide atomic counter makes each name distinct across threads
  // and processes.
  static std::atomic<unsigned long> counter{0};
  std::string dir = DirectoryOf(path);
  // "/" already ends in a slash and gets no second one.
  if (dir.back() != '/') dir += '/';
  return dir + std::string(kTempPrefix) + std::to_string(::getpid()) + "-" +
         std::to_string(++counter) + std::string(kTempSuffix);
}

bool IsTempName(std::string_view name) { return TempOwner(name) != 0; }

void RemoveStaleTemps(std::string_view dir) {
  const std::string base = WithTrailingBackslash(dir.empty() ? std::string_view(".") : dir);
  DIR* d = ::opendir(base.c_str());
  if (!d) return;
  bool removed = false;
  while (dirent* e = ::readdir(d)) {
    const pid_t owner = TempOwner(e->d_name);
    // This process's own temporaries are skipped, since a writer here may still be using them.
    if (owner == 0 || owner == ::getpid()) continue;
    // kill with signal 0 only probes. EPERM means the process exists under another user, so only
    // ESRCH counts as gone.
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;  // still running
    // A directory under a temporary name makes unlinkat fail with EISDIR; it is then emptied and
    // removed.
    removed |= ::unlinkat(::dirfd(d), e->d_name, 0) == 0 ||
               (errno == EISDIR && RemoveFlatDirectory(::dirfd(d), e->d_name));
  }
  ::closedir(d);
  // The directory is synced only when something was removed, so that the removals are on disk.
  if (removed) SyncDirectoryOf(base + ".");
}

bool SyncDirectoryOf(std::string_view path) {
  // The injected failure sets EIO, so callers handle it as a real sync error.
  if (FaultPoint("dirsync")) {
    errno = EIO;
    return false;
  }
  const int fd = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  // errno is captured before close so that close cannot overwrite fsync's error.
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

bool SyncDirectoriesOf(const std::vector<std::string>& paths) {
  std::vector<std::string> done;
  int err = 0;
  for (const std::string& p : paths) {
    std::string dir = DirectoryOf(p);
    // Each directory is synced once: "a/x" and "a/y" give one fsync of "a". Later directories are
    // still tried after a failure, but errno keeps the first error.
    if (std::find(done.begin(), done.end(), dir) != done.end()) continue;
    if (!SyncDirectoryOf(p) && err == 0) err = errno;
    done.push_back(std::move(dir));
  }
  errno = err;
  return err == 0;
}

bool CommitTempFile(int fd, const std::string& temp, const std::string& target, bool replace,
                    bool sync_dir) {
  int err = 0;
  // The first error is reported even if close fails too; close still runs, so the descriptor is
  // released.
  if (::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0) {
    // Without replace, RENAME_NOREPLACE makes an existing target fail the rename with EEXIST
    // instead of being overwritten.
    const int r = replace ? ::rename(temp.c_str(), target.c_str())
                          : ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(),
                                        RENAME_NOREPLACE);
    if (r != 0) err = errno;
  }
  if (err != 0) {
    ::unlink(temp.c_str());
    errno = err;
    return false;
  }
  // The rename itself is on disk only once the directory is; a file whose
  // name may not outlast a power cut is not reported as written. A file that
  // replaced another stays: the old one is gone already, and removing the
  // new one would leave neither. A new name may go again.
  if (sync_dir && !SyncDirectoryOf(target)) {
    err = errno;
    if (!replace) ::unlink(target.c_str());
    errno = err;
    return false;
  }
  return true;
}

bool FaultPoint([[maybe_unused]] const char* name) {
#ifdef TAMSO_KILL_POINTS
  // Read each time: a test sets and clears it around one step.
  const char* wanted = std::getenv("TAMSO_FAIL_AT");
  return wanted && std::strcmp(wanted, name) == 0;
#else
  return false;
#endif
}

void KillPoint([[maybe_unused]] const char* name) {
#ifdef TAMSO_KILL_POINTS
  // Static, so it is read once per process, unlike FaultPoint's variable.
  static const char* wanted = std::getenv("TAMSO_KILL_AT");
  static long seen = 0;
  if (!wanted) return;
  const char* colon = std::strchr(wanted, ':');
  const size_t length = colon ? static_cast<size_t>(colon - wanted) : std::strlen(wanted);
  // The length check stops prefix matches: "dir" does not match "dirsync".
  if (std::strlen(name) != length || std::strncmp(name, wanted, length) != 0) return;
  // "name:N" kills on the Nth hit and plain "name" on the first. For example, "commit:3" raises
  // SIGKILL on the third call named "commit"; a count that reads as 0 never fires.
  if (++seen == (colon ? std::atol(colon + 1) : 1)) ::raise(SIGKILL);
#endif
}

}  // namespace tamso
