#include "state/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "state/filehelpers.h"
#include "state/fsbasics.h"

namespace tamso {

namespace {

// Another user could make the directory first and hold our lock for ever, or
// swap the lock file; use it only when it is a real directory of ours alone.
bool PrivateDirectory(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::string LockPath(std::string_view name, std::string_view dir) {
  std::string path(dir);
  if (path.empty() || path.back() != '/') path += '/';
  return path.append(name).append(".lock");
}

std::string ProgramName() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "tamso";
  const std::string path(exe, static_cast<size_t>(n));
  return path.substr(path.rfind('/') + 1);
}

// "<pid> <program>" of the holder, checked: the file is ours, but a name that
// reaches a message box stays printable and short.
bool ReadHolder(std::string_view name, std::string_view dir, std::string& pid,
                std::string& program) {
  const int fd = ::open(LockPath(name, dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return false;
  const std::string text(buf, static_cast<size_t>(n));
  const size_t blank = text.find(' '), end = text.find('\n');
  if (blank == std::string::npos || end == std::string::npos || blank == 0 || blank > 10 ||
      end <= blank + 1)
    return false;
  pid = text.substr(0, blank);
  program = text.substr(blank + 1, end - blank - 1);
  for (const char c : pid)
    if (c < '0' || c > '9') return false;
  for (const char c : program)
    if (c <= ' ' || c > '~') return false;
  return true;
}

}  // namespace

std::string InstanceLock::Holder(std::string_view name, std::string_view dir) {
  std::string pid, program;
  if (!ReadHolder(name, dir, pid, program)) return "";
  return program + " (PID " + pid + ")";
}

std::string InstanceLock::HolderProgram(std::string_view name, std::string_view dir) {
  std::string pid, program;
  return ReadHolder(name, dir, pid, program) ? program : "";
}

std::string LockDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/' && IsDirectory(runtime)) return runtime;
  return PrivateLockDirectory("/tmp");
}

std::string PrivateLockDirectory(std::string_view parent) {
  std::string dir = std::string(parent) + "/tamso-" + std::to_string(::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
  return PrivateDirectory(dir) ? dir : "";
}

InstanceLock::~InstanceLock() { Release(); }

InstanceLock::Result InstanceLock::Acquire(std::string_view name, std::string_view dir) {
  Release();
  if (dir.empty() || name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return kFailed;
  const std::string path = LockPath(name, dir);
  // Close-on-exec: hupa, started at shutdown, must not keep the lock alive.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return kFailed;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? kHeld : kFailed;
  }
  fd_ = fd;
  // Who holds it, for a later start to say so. Best effort: the lock is
  // what guards, not this text.
  const std::string holder = std::to_string(::getpid()) + " " + ProgramName() + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, holder.data(), holder.size(), 0);
  return kAcquired;
}

InstanceLock::Result InstanceLock::AcquireForStateFiles(std::string_view name) {
  return Acquire(name, StateDirectory());
}

void InstanceLock::Release() {
  if (fd_ < 0) return;
  ::close(fd_);  // drops the lock; the file stays for the next start
  fd_ = -1;
}

}  // namespace tamso
