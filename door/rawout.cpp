/*
 * Writes raw article output in three ways. StageFile hands a new file to the door under a free
 * name, WriteScratchFile writes an unsynced file directly, and AppendToNewsFile copies a file onto
 * the news file that NewsFileTarget picks, cutting that file back if the copy fails. Each returns
 * a WriteResult whose reason comes from ErrorReason, and WriteFailureText turns one into a
 * Shift-JIS message.
 */
#include "door/rawout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "decode/naming.h"
#include "door/door.h"
#include "door/fsutil.h"
#include "state/filehelpers.h"
#include "state/sjis.h"

namespace tamso {

std::string ErrorReason(int error) {
  // An errno of 0 is reported as EIO's text, so a failure never shows an empty reason; if the
  // lookup returns null, "error <n>" is used instead.
  const char* text = strerrordesc_np(error ? error : EIO);
  return text ? text : "error " + std::to_string(error);
}

namespace {

WriteResult Failed(std::string_view path, int error) { return {std::string(path), ErrorReason(error)}; }

}  // namespace

WriteResult StageFile(Door& door, std::string_view path, std::string_view bytes) {
  const size_t slash = path.rfind('/');
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so dir is empty and the name is the
  // whole path.
  const std::string_view dir = path.substr(0, slash + 1);
  const std::string name = UniqueOutputName(dir, path.substr(slash + 1), "",
                                            [&](const std::string& p) { return door.Taken(p); });
  FileWriter w;
  if (!w.Create(name, true) || !w.Write(bytes)) return {name, w.error()};
  if (!door.Stage(w)) return {name, w.error()};
  return {name, {}};
}

WriteResult WriteScratchFile(std::string_view path, std::string_view bytes) {
  const int fd = ::open(FsPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Failed(path, errno);
  errno = 0;
  const bool ok = WriteAll(fd, bytes);
  // WriteAll can fail without setting errno; ENOSPC is assumed then, so the reason is never empty.
  const int error = errno ? errno : ENOSPC;
  if (::close(fd) != 0 && ok) return Failed(path, errno);
  return ok ? WriteResult{std::string(path), {}} : Failed(path, error);
}

std::string NewsFileTarget(std::string_view dir, bool sep, int depn_mb) {
  const std::string base = WithTrailingBackslash(dir) + "dazuz_";
  if (!sep) return base + "0.news";
  const int64_t limit = static_cast<int64_t>(depn_mb) * 1048576;
  std::string target;
  for (int n = 0; n <= 10000; ++n) {
    target = base + std::to_string(n) + ".news";
    struct stat st;
    // Stops at the first file that is missing or below the limit. With depn_mb 2, the limit is
    // 2097152 bytes, so a 3 MB dazuz_0 and a missing dazuz_1 give dazuz_1.news. If every file is
    // full, dazuz_10000.news is kept.
    if (::stat(FsPath(target).c_str(), &st) != 0 || st.st_size < limit) break;
  }
  return target;
}

WriteResult AppendToNewsFile(std::string_view dir, std::string_view name, bool sep, int depn_mb) {
  const std::string target = NewsFileTarget(dir, sep, depn_mb);
  const std::string source = WithTrailingBackslash(dir) + std::string(name);
  const int in = ::open(FsPath(source).c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Failed(source, errno);
  const int out =
      ::open(FsPath(target).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    return Failed(target, error);
  }
  struct stat st;
  // The size before appending, or -1 if it is unknown; only a known size allows the cut-back on
  // failure.
  const off_t before = ::fstat(out, &st) == 0 ? st.st_size : -1;
  char block[65536];
  int error = 0;
  bool read_failed = false;
  for (;;) {
    const ssize_t n = ::read(in, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      read_failed = true;
    }
    if (n <= 0) break;
    errno = 0;
    if (!WriteAll(out, std::string_view(block, static_cast<size_t>(n)))) {
      error = errno ? errno : ENOSPC;
      break;
    }
  }
  if (::close(out) != 0 && error == 0) error = errno;
  ::close(in);
  if (error == 0) return {target, {}};
  // Truncates back to the earlier size, so a partial copy of the article is removed.
  if (before >= 0) ::truncate(FsPath(target).c_str(), before);
  return Failed(read_failed ? source : target, error);
}

std::string NewsFileName(std::string_view group_dir_name, int64_t article) {
  return std::string(group_dir_name) + "_" + std::to_string(article) + ".news";
}

std::string WriteFailureText(const WriteResult& r) {
  const std::string& cannot = " に書き込めません ("_sj;
  // The path is file-system bytes (UTF-8); the message is Shift-JIS text.
  return Utf8ToSjisMarked(r.path) + cannot + r.reason + ")";
}

}  // namespace tamso
