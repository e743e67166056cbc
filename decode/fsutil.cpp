/*
 * Wraps POSIX file calls for decoder paths. Each function converts its path with FsPath before the
 * system call, and each treats an empty path as failure, except ListFiles, which lists "." for it.
 * Both writers go through WriteWith, which removes a file it could not write whole. Directory
 * entries come back as Shift-JIS through Utf8ToSjis.
 */
#include "decode/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "state/filehelpers.h"
#include "state/sjis.h"

namespace tamso {
namespace {

bool WriteWith(std::string_view path, std::string_view bytes, int flags) {
  if (path.empty()) return false;
  const std::string fs = FsPath(path);
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; the caller
  // adds O_EXCL (must be new) or O_TRUNC (replace).
  int fd = ::open(fs.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | flags, 0644);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, bytes);
  if (::close(fd) != 0) ok = false;
  // A failed write or close would leave a partial file, so it is unlinked; with O_TRUNC this also
  // removes the old contents.
  if (!ok) ::unlink(fs.c_str());
  return ok;
}

}  // namespace

bool PathExists(std::string_view path) {
  struct stat st;
  return !path.empty() && ::lstat(FsPath(path).c_str(), &st) == 0;
}

bool IsDirectory(std::string_view path) {
  struct stat st;
  return !path.empty() && ::stat(FsPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirectory(std::string_view path) {
  if (path.empty()) return false;
  ::mkdir(FsPath(path).c_str(), 0777);
  return IsDirectory(path);
}

bool ReadFirstLines(std::string_view path, size_t count, std::vector<std::string>& lines) {
  lines.clear();
  if (path.empty()) return false;
  int fd = ::open(FsPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string head;
  size_t ends = 0;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) ends += chunk[i] == '\n';
    head.append(chunk, static_cast<size_t>(n));
    // Only LF bytes are counted, so reading stops once `count` LFs are in; text with CR-only line
    // ends is read to the end.
    if (ends >= count) break;
  }
  ::close(fd);
  for (size_t pos = 0; lines.size() < count && pos < head.size();) {
    size_t e = head.find_first_of("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    lines.push_back(head.substr(pos, e - pos));
    // CR LF is skipped as one line end, a lone CR or LF as one; "a\r\nb" gives "a" and "b".
    if (e < head.size()) e += head.compare(e, 2, "\r\n") == 0 ? 2 : 1;
    pos = e;
  }
  return true;
}

bool WriteNewFile(std::string_view path, std::string_view bytes) {
  return WriteWith(path, bytes, O_EXCL);
}

bool ReplaceFile(std::string_view path, std::string_view bytes) {
  return WriteWith(path, bytes, O_TRUNC);
}

bool RemoveFile(std::string_view path) {
  return !path.empty() && ::unlink(FsPath(path).c_str()) == 0;
}

std::vector<std::string> ListFiles(std::string_view dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(FsPath(dir.empty() ? std::string_view(".") : dir).c_str());
  if (!d) return names;
  const std::string base = dir.empty() ? std::string() : WithTrailingBackslash(dir);
  while (dirent* e = ::readdir(d)) {
    std::string name = Utf8ToSjis(e->d_name);
    if (name == "." || name == "..") continue;
    // The entry name alone is relative to `dir`, so the prefixed path is needed; stat follows
    // links, so links to directories are skipped too.
    if (IsDirectory(base + name)) continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

}  // namespace tamso
