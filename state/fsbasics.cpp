/*
 * File-system queries on paths, and MappedFile, which holds one input file as bytes. Open maps a
 * non-empty regular file read-only and reads any other input, such as a pipe or an empty file,
 * into a string. bytes() then returns whichever of the two holds the data. Open calls Close first,
 * so one object can be reopened.
 */
#include "state/fsbasics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "state/filehelpers.h"

namespace tamso {

bool PathExists(std::string_view path) {
  struct stat st;
  // lstat does not follow links, so a dangling link still counts as existing.
  return !path.empty() && ::lstat(FsPath(path).c_str(), &st) == 0;
}

bool IsDirectory(std::string_view path) {
  struct stat st;
  // stat follows links, so a link to a directory counts as a directory.
  return !path.empty() && ::stat(FsPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirectory(std::string_view path) {
  if (path.empty()) return false;
  ::mkdir(FsPath(path).c_str(), 0777);
  return IsDirectory(path);
}

std::vector<std::string> ListFiles(std::string_view dir) {
  std::vector<std::string> names;
  // An empty dir lists the current directory, and its names are then checked without a prefix.
  DIR* d = ::opendir(FsPath(dir.empty() ? std::string_view(".") : dir).c_str());
  if (!d) return names;
  const std::string base = dir.empty() ? std::string() : WithTrailingBackslash(dir);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Directories and links to them are skipped; every other entry is listed.
    if (IsDirectory(base + name)) continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

bool MappedFile::Open(std::string_view path) {
  Close();
  const bool stdin_input = path == "-";
  // Descriptor 0 is never closed here.
  const int fd = stdin_input ? 0 : ::open(FsPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    if (!stdin_input) ::close(fd);
    errno = err;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    if (!stdin_input) ::close(fd);
    errno = EISDIR;
    return false;
  }
  bool ok = true;
  // An empty regular file is not mapped, since mmap of length 0 fails; it goes through the read
  // loop, which ends at once.
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    size_ = static_cast<size_t>(st.st_size);
    // MAP_POPULATE reads the pages in now rather than on first touch.
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED) {
      ok = false;
    } else {
      ::madvise(p, size_, MADV_SEQUENTIAL);
      map_ = static_cast<const char*>(p);
    }
  } else {
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      read_.append(chunk, static_cast<size_t>(n));
    }
  }
  // errno is saved around close so the caller sees the cause of a failure, not close's.
  const int err = errno;
  if (!stdin_input) ::close(fd);
  errno = err;
  return ok;
}

void MappedFile::Close() {
  // munmap takes a non-const pointer; size_ still holds the mapped length.
  if (map_) ::munmap(const_cast<char*>(map_), size_);
  map_ = nullptr;
  size_ = 0;
  read_.clear();
}

}  // namespace tamso
