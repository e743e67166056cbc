#include "state/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "state/durable.h"
#include "state/filehelpers.h"

namespace tamso {

std::string JournalPath(std::string_view read_state_path) {
  return std::string(read_state_path) + ".jnl";
}

bool AppendJournal(std::string_view path, std::string_view group, int64_t article,
                   const std::vector<std::string>& renamed) {
  // Each directory once, also without a journal.
  auto sync_renamed = [&] {
    std::vector<std::string> done;
    for (const std::string& p : renamed) {
      const std::string dir = p.substr(0, p.rfind('/') + 1);
      if (std::find(done.begin(), done.end(), dir) != done.end()) continue;
      SyncDirectoryOf(p);
      done.push_back(dir);
    }
  };
  if (path.empty()) {
    sync_renamed();
    return true;
  }
  const std::string fs = FsPath(path);
  int fd = ::open(fs.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  bool created = false;
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(fs.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    created = true;
  }
  if (fd < 0) return false;
  std::string record = std::to_string(article);
  record.append(" ").append(group).append("\r\n");
  errno = 0;
  // One write, right after the renames: a kill leaves at most the tail of
  // this record cut. A power cut is another matter: the renames are synced
  // before the record is.
  bool ok = WriteAll(fd, record);
  int err = ok ? 0 : (errno ? errno : ENOSPC);
  sync_renamed();
  if (ok && ::fdatasync(fd) != 0) {
    ok = false;
    err = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && created && !SyncDirectoryOf(fs)) {
    ok = false;
    err = errno;
  }
  errno = err;
  return ok;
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
  if (::unlink(FsPath(path).c_str()) == 0) SyncDirectoryOf(path);
}

}  // namespace tamso
