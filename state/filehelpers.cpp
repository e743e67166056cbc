/*
 * Implements the shared file and text helpers: log appends, whole-file reads, an atomic replace,
 * the program's directory and hex coding. Appends open with O_APPEND and hand each line to
 * WriteAll in one call. LineLog keeps one descriptor open and reopens only when the path changes.
 * ReplaceFileContents follows a link chain when asked and skips the write when the bytes on disk
 * already match. Otherwise it writes a temporary file from TempPathBeside and gives it to
 * CommitTempFile, which syncs, renames and syncs the directory.
 */
#include "state/filehelpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "state/durable.h"


namespace tamso {

std::string FsPath(std::string_view path) { return std::string(path); }

std::string WithTrailingBackslash(std::string_view dir) {
  std::string s(dir);
  // An empty dir also gets the separator, so "" becomes "/".
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

std::pair<std::string, std::string> SplitAtSeparator(std::string_view text, std::string_view sep) {
  // An empty separator counts as not found, since find("") would return 0 and split off an empty
  // head. Example: "a=b=c" with "=" gives "a" and "b=c".
  size_t at = sep.empty() ? std::string_view::npos : text.find(sep);
  if (at == std::string_view::npos) return {std::string(text), std::string()};
  return {std::string(text.substr(0, at)), std::string(text.substr(at + sep.size()))};
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // An interrupted write is retried; a return of 0 counts as failure, or the loop could spin
    // forever on a device that takes nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A short write leaves the rest for the next round.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {

int OpenToAppend(std::string_view path) {
  // O_APPEND puts every write at the current end, even when other processes append to the same
  // file.
  return ::open(FsPath(path).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

void WriteLine(int fd, std::string_view text) {
  std::string buf;
  buf.reserve(text.size() + 2);
  buf.append(text).append("\r\n");
  WriteAll(fd, buf);  // one write, so a line is never split by another writer
}

void Append(std::string_view text, std::string_view path, bool line_end) {
  if (path.empty()) return;
  int fd = OpenToAppend(path);
  if (fd < 0) return;
  if (line_end) {
    WriteLine(fd, text);
  } else {
    WriteAll(fd, text);
  }
  ::close(fd);
}

}  // namespace

void LineLog::Line(std::string_view line, std::string_view path) {
  if (path.empty()) return;
  // A different path closes the old descriptor first; the same path reuses it without reopening.
  if (fd_ >= 0 && path != path_) Close();
  if (fd_ < 0) {
    fd_ = OpenToAppend(path);
    // A failed open leaves fd_ at -1, so the next line tries to open again.
    if (fd_ < 0) return;
    path_ = std::string(path);
  }
  WriteLine(fd_, line);
}

void LineLog::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void AppendLine(std::string_view line, std::string_view path) { Append(line, path, true); }

void AppendText(std::string_view text, std::string_view path) { Append(text, path, false); }

bool TruncateFile(std::string_view path) {
  if (path.empty()) return true;
  // Created with 0644 less the umask, unlike the appended logs, which get 0600.
  int fd = ::open(FsPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool ReadFileContents(std::string_view path, std::string& out) {
  out.clear();
  if (path.empty()) return false;
  int fd = ::open(FsPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // The fstat size is only a first guess; the loop reads until read returns 0, so a file that
  // grows meanwhile is still read to its end.
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  bool ok = true;
  for (;;) {
    if (got == out.size()) out.resize(out.size() + 65536);  // the file grew
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Cut back to the bytes actually read; after a read error out keeps what came before it.
  out.resize(got);
  return ok;
}

namespace {

// The file a chain of symbolic links ends at (`path` itself when it is no
// link, or nothing stands there); empty with errno ELOOP for a loop.
std::string LinkTarget(std::string path) {
  // At most 40 links are followed; a longer chain counts as a loop.
  for (int hops = 0; hops < 40; ++hops) {
    char to[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), to, sizeof to);
    // readlink fails when path is no link or missing, which ends the chain there; a result that
    // fills the buffer may be cut, so path is kept as it is.
    if (n < 0 || static_cast<size_t>(n) == sizeof to) return path;
    std::string next(to, static_cast<size_t>(n));
    // A relative link is taken from the link's own directory: /d/a pointing to b gives /d/b.
    if (next.front() != '/') {
      const size_t slash = path.rfind('/');
      if (slash != std::string::npos) next = path.substr(0, slash + 1) + next;
    }
    path = std::move(next);
  }
  errno = ELOOP;
  return {};
}

}  // namespace

bool ReplaceFileContents(std::string_view path, std::string_view bytes, unsigned mode,
                         bool through_link) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  // The new file goes beside the one the link names and takes its place
  // there; the link stays as the user made it.
  const std::string target = through_link ? LinkTarget(FsPath(path)) : FsPath(path);
  if (target.empty()) return false;
  // The same bytes there already (a second save with nothing new): no
  // write and no flush.
  if (const int old = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); old >= 0) {
    struct stat st;
    bool same = ::fstat(old, &st) == 0 && S_ISREG(st.st_mode) &&
                static_cast<uint64_t>(st.st_size) == bytes.size();
    // The buffer gets a size only when the sizes match; pread at explicit offsets fills it, and an
    // early end (n == 0) marks the file as different.
    std::string there(same ? bytes.size() : 0, '\0');
    for (size_t got = 0; same && got < there.size();) {
      const ssize_t n = ::pread(old, there.data() + got, there.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) same = false;
      else got += static_cast<size_t>(n);
    }
    same = same && there == bytes;
    ::close(old);
    if (same) return true;
  }
  // The temporary file lies in target's directory, so the rename stays within one file system.
  const std::string temp = TempPathBeside(target);
  // O_EXCL makes the open fail rather than reuse an existing file of that name.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  if (fd < 0) return false;
  errno = 0;
  if (!WriteAll(fd, bytes)) {
    const int err = errno ? errno : ENOSPC;  // a write of 0 bytes sets no errno
    ::close(fd);
    ::unlink(temp.c_str());
    errno = err;
    return false;
  }
  // CommitTempFile closes fd and removes temp on failure, so nothing is left to clean up here.
  return CommitTempFile(fd, temp, target, true);
}

std::string ProgramDirectory() {
  std::error_code ec;
  // On Linux, /proc/self/exe names the running binary; when it cannot be read, "./" is returned.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "./";
  return WithTrailingBackslash(exe.parent_path().native());
}

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first: byte 0x3f gives "3f".
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

bool Unhex(std::string_view hex, std::string& out) {
  // An odd length cannot be whole bytes.
  if (hex.size() % 2) return false;
  out.clear();
  auto v = [](char c) {
    // Only lowercase digits count, as Hex writes them; "AB" fails.
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int a = v(hex[i]), b = v(hex[i + 1]);
    if (a < 0 || b < 0) return false;
    // Example: "3f" gives 3*16+15 = 63.
    out += static_cast<char>(a * 16 + b);
  }
  return true;
}

}  // namespace tamso
