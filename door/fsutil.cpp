#include "door/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "door/writeback.h"
#include "state/durable.h"
#include "state/filehelpers.h"

namespace tamso {
namespace {

// Decoded output goes to the file in pieces of this size.
constexpr size_t kWriteChunk = 256 * 1024;

}  // namespace

bool WriteNewFile(std::string_view path, std::string_view bytes) {
  FileWriter w;
  return w.Create(path, true) && w.Write(bytes) && w.Finish();
}

bool RemoveFile(std::string_view path) {
  return !path.empty() && ::unlink(FsPath(path).c_str()) == 0;
}

bool FileWriter::Create(std::string_view path, bool exclusive) {
  if (fd_ >= 0) return Fail(EBUSY);
  error_.clear();
  path_.clear();
  if (path.empty()) return Fail(ENOENT);
  if (exclusive && PathExists(path)) return Fail(EEXIST);
  // The bytes go to a temporary name beside the file; the name itself is
  // given only to the whole, synced file.
  temp_ = TempPathBeside(path);
  fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  written_ = 0;
  if (fd_ < 0) {
    temp_.clear();
    return Fail(errno);
  }
  path_ = std::string(path);
  exclusive_ = exclusive;
  return true;
}

bool FileWriter::CreateScratch(std::string_view dir) {
  if (fd_ >= 0) return Fail(EBUSY);
  error_.clear();
  path_ = TempPathBeside(WithTrailingBackslash(dir) + "x");
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    path_.clear();
    return Fail(errno);
  }
  temp_.clear();
  return true;
}

bool FileWriter::Fail(int err) {
  if (error_.empty()) error_ = std::strerror(err);
  return false;
}

bool FileWriter::Flush(bool kick) {
  if (used_ == 0) return error_.empty();
  const bool ok = error_.empty() && fd_ >= 0 && WriteAll(fd_, std::string_view(buf_.get(), used_));
  const int err = errno;
  if (ok && kick) Kick(used_);
  written_ += used_;
  used_ = 0;
  return ok || Fail(err ? err : EIO);
}

// The disk starts on each chunk as it is written: the sync that makes the
// file count then has little left to wait for.
void FileWriter::Kick(size_t length) {
  if (!temp_.empty() && !WriteBack::Shared().Start(fd_, written_, length))
    ::sync_file_range(fd_, static_cast<off_t>(written_), static_cast<off_t>(length),
                      SYNC_FILE_RANGE_WRITE);
}

bool WriteOut(int fd) {
  return ::sync_file_range(fd, 0, 0,
                           SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                               SYNC_FILE_RANGE_WAIT_AFTER) == 0;
}

char* FileWriter::Reserve(size_t n) {
  if (size_ - used_ < n) {
    if (fd_ >= 0) Flush();
    if (size_ - used_ < n) {
      const size_t size = std::max({used_ + n, kWriteChunk, size_ * 2});
      std::unique_ptr<char[]> grown(new char[size]);
      if (used_ > 0) std::memcpy(grown.get(), buf_.get(), used_);
      buf_ = std::move(grown);
      size_ = size;
    }
  }
  return buf_.get() + used_;
}

bool FileWriter::Commit(size_t k) {
  used_ += k;
  return fd_ < 0 || used_ < kWriteChunk || Flush();
}

bool FileWriter::Write(std::string_view bytes) {
  if (bytes.size() >= kWriteChunk && fd_ >= 0) {
    if (!Flush()) return false;
    errno = 0;
    if (!WriteAll(fd_, bytes)) return Fail(errno ? errno : EIO);
    Kick(bytes.size());
    written_ += bytes.size();
    return true;
  }
  std::memcpy(Reserve(bytes.size()), bytes.data(), bytes.size());
  return Commit(bytes.size());
}

bool FileWriter::WriteAt(uint64_t offset, std::string_view bytes) {
  if (!Flush() || fd_ < 0) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(n < 0 ? errno : ENOSPC);
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool FileWriter::Finish() {
  if (fd_ < 0) return false;
  bool ok = Flush();
  const int fd = fd_;
  fd_ = -1;
  used_ = 0;
  if (temp_.empty()) {  // a scratch file
    if (::close(fd) != 0 && ok) ok = Fail(errno);
    if (!ok) ::unlink(path_.c_str());
  } else if (ok) {
    ok = CommitTempFile(fd, temp_, path_, !exclusive_, SyncDirectory) || Fail(errno);
  } else {
    ::close(fd);
    ::unlink(temp_.c_str());
  }
  temp_.clear();
  return ok;
}

bool FileWriter::FinishStaged(int* fd) {
  if (fd_ < 0 || temp_.empty()) return false;
  // A file written in one piece is left to the door, which starts the
  // write-back of many such files at once: one by one, each small file
  // would cost the device a request of its own.
  bool ok = Flush(written_ > 0);
  if (ok && fd) {
    *fd = std::exchange(fd_, -1);
    used_ = 0;
    return true;
  }
  if (::close(fd_) != 0 && ok) ok = Fail(errno);
  fd_ = -1;
  used_ = 0;
  if (!ok) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
  return ok;
}

void FileWriter::Abandon() {
  used_ = 0;
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink((temp_.empty() ? path_ : temp_).c_str());
  temp_.clear();
}

}  // namespace tamso
