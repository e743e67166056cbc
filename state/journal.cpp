#include "state/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "state/durable.h"
#include "state/filehelpers.h"

namespace tamso {
namespace {

using Clock = std::chrono::steady_clock;

// The journal this process appends to, kept open between records.
struct Writer {
  std::string path;  // as the caller names it
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  bool dirty = false;              // records written, not synced
  bool created = false;            // its name not synced yet
  std::vector<std::string> files;  // whose directories are not synced yet
  Clock::time_point synced;
};

Writer& Current() {
  static Writer journal;
  return journal;
}

// The directories of the files the records count on; with `records` the
// records too (a save that folds them in needs only the files).
bool Flush(Writer& j, bool records) {
  int err = 0;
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

}  // namespace

std::string JournalPath(std::string_view read_state_path) {
  return std::string(read_state_path) + ".jnl";
}

bool PrepareJournal(std::string_view path) { return path.empty() || Open(Current(), path); }

bool AppendJournal(std::string_view path, std::string_view group, int64_t article,
                   const std::vector<std::string>& renamed) {
  if (path.empty()) return SyncDirectoriesOf(renamed);
  Writer& j = Current();
  if (!Open(j, path)) return false;
  std::string record = std::to_string(article);
  record.append(" ").append(group).append("\r\n");
  errno = 0;
  // One write right after the renames: a kill leaves the record whole or
  // (in theory) cut, never lost once written.
  if (!WriteAll(j.fd, record)) {
    const int err = errno ? errno : ENOSPC;
    Close(j, true);  // the next open cuts off what was written of it
    errno = err;
    return false;
  }
  j.dirty = true;
  j.files.insert(j.files.end(), renamed.begin(), renamed.end());
  if (Clock::now() - j.synced < kJournalSyncEvery) return true;
  return Flush(j, true);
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

size_t ReplayJournal(std::string_view path, GroupTable& table) {
  std::string text;
  if (!ReadFileContents(path, text)) return 0;
  size_t applied = 0;
  size_t pos = 0;
  for (size_t end; (end = text.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
    const std::string_view line = std::string_view(text).substr(pos, end - pos);
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    int64_t article = 0;
    const auto [stop, ec] = std::from_chars(line.data(), line.data() + blank, article);
    if (ec != std::errc() || stop != line.data() + blank || article <= 0) continue;
    const int row = table.FindRow(line.substr(blank + 1));
    if (row < 0) continue;
    table.MarkArticleDone(row, article);
    ++applied;
  }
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
