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
struct OpenJournal {
  std::string path;  // as the caller names it
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  bool dirty = false;              // records written, not synced
  std::vector<std::string> files;  // whose directories are not synced yet
  Clock::time_point synced;
};

OpenJournal& Current() {
  static OpenJournal journal;
  return journal;
}

bool Flush(OpenJournal& j) {
  int err = 0;
  if (!SyncDirectoriesOf(j.files)) err = errno;
  j.files.clear();
  if (j.dirty && j.fd >= 0 && ::fdatasync(j.fd) != 0 && err == 0) err = errno;
  j.dirty = false;
  j.synced = Clock::now();
  errno = err;
  return err == 0;
}

bool Close(OpenJournal& j) {
  const bool ok = Flush(j);
  const int err = errno;
  if (j.fd >= 0) ::close(j.fd);
  j = OpenJournal();
  errno = err;
  return ok;
}

// Opens `path` for appending, unless it is open already (and still the file
// under that name). What follows the last whole record goes first: a record
// appended to a cut one would name another article.
bool Open(OpenJournal& j, std::string_view path) {
  const std::string fs = FsPath(path);
  if (j.fd >= 0 && j.path == path) {
    struct stat st;
    if (::stat(fs.c_str(), &st) == 0 && st.st_dev == j.dev && st.st_ino == j.ino) return true;
  }
  if (j.fd >= 0) Close(j);  // another journal's: its failure is not this one's
  const int fd = ::open(fs.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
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
  j.files.push_back(fs);  // its own name, when it is new
  j.synced = Clock::now();
  return true;
}

}  // namespace

std::string JournalPath(std::string_view read_state_path) {
  return std::string(read_state_path) + ".jnl";
}

bool AppendJournal(std::string_view path, std::string_view group, int64_t article,
                   const std::vector<std::string>& renamed) {
  if (path.empty()) return SyncDirectoriesOf(renamed);
  OpenJournal& j = Current();
  if (!Open(j, path)) return false;
  std::string record = std::to_string(article);
  record.append(" ").append(group).append("\r\n");
  errno = 0;
  // One write right after the renames: a kill leaves the record whole or
  // (in theory) cut, never lost once written.
  if (!WriteAll(j.fd, record)) {
    const int err = errno ? errno : ENOSPC;
    Close(j);  // the next open cuts off what was written of it
    errno = err;
    return false;
  }
  j.dirty = true;
  j.files.insert(j.files.end(), renamed.begin(), renamed.end());
  if (Clock::now() - j.synced < kJournalSyncEvery) return true;
  return Flush(j);
}

bool SyncJournal(std::string_view path) {
  OpenJournal& j = Current();
  if (path.empty() || j.fd < 0 || j.path != path) return true;
  return Flush(j);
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
  OpenJournal& j = Current();
  if (j.path == path) Close(j);
  if (::unlink(FsPath(path).c_str()) == 0) SyncDirectoryOf(path);
}

}  // namespace tamso
