#include "state/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "state/filehelpers.h"

namespace tamso {

namespace {

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Another user could make the directory first and hold our lock for ever, or
// swap the lock file; use it only when it is a real directory of ours alone.
bool PrivateDirectory(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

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
  std::string path(dir);
  if (path.back() != '/') path += '/';
  path.append(name).append(".lock");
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
