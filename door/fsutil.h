#pragma once
// The door's file writing. Paths are the file system's bytes; nothing here
// throws.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "decode/lines.h"
#include "state/filehelpers.h"
#include "state/fsbasics.h"

namespace tamso {

// Creates the file, which must not exist yet, with the bytes. A file that
// could not be written whole (disk full) is removed again.
bool WriteNewFile(std::string_view path, std::string_view bytes);
bool RemoveFile(std::string_view path);
// The file's bytes written out and waited for, their blocks allocated: on
// ext4 and XFS the next commit of the file system carries them. No flush.
bool WriteOut(int fd);
// A file written through one buffer as its bytes come, every write and the
// close checked. The bytes go to a temporary name beside the file; Finish
// syncs them and only then gives the file its name, so that a reader (or
// the next run after a kill) never finds a cut file under it.
class FileWriter {
 public:
  FileWriter() = default;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter() { Abandon(); }

  // `exclusive`: the file must not exist yet, neither now nor when it is
  // renamed into place; otherwise it is replaced whole. Links are never
  // followed.
  bool Create(std::string_view path, bool exclusive);
  // A scratch file of the program's own in `dir`, under a fresh name made
  // exclusively (path() names it), written in place and never synced.
  bool CreateScratch(std::string_view dir);
  bool Write(std::string_view bytes);
  // Room for `n` more bytes at the end of the buffer; Commit(k) keeps the
  // first k of them. Lets decoders write straight into the buffer.
  char* Reserve(size_t n);
  bool Commit(size_t k);
  // Bytes committed but not yet written; before Create they wait in the
  // buffer, which grows, so a caller can look at them before naming the file.
  std::string_view buffered() const { return std::string_view(buf_.get(), used_); }
  void Discard() { used_ = 0; }
  // Writes at a file offset, past everything buffered.
  bool WriteAt(uint64_t offset, std::string_view bytes);
  // Flushes, syncs and renames into place; false (and nothing left) when
  // anything failed, except that a file that replaced another stays when
  // only the directory's sync failed.
  bool Finish();
  // The same up to the sync: the whole file stays under temp_path(), its
  // write-back begun, for the door to sync and name at its durability point.
  // With `fd` the file is not closed: its descriptor goes to the caller.
  bool FinishStaged(int* fd = nullptr);
  void Abandon();

  // False: Finish leaves the directory's sync to the caller, who then
  // syncs it (SyncDirectoryOf) before anything counts on the new name.
  bool SyncDirectory = true;

  bool is_open() const { return fd_ >= 0; }
  // The name the file gets, and the one it has until then.
  const std::string& path() const { return path_; }
  const std::string& temp_path() const { return temp_; }
  // "reason" of the first failure, from the system's error text.
  const std::string& error() const { return error_; }

 private:
  // `kick`: start the chunk's write-back at once.
  bool Flush(bool kick = true);
  // The write-back of the `length` bytes from written_ on started.
  void Kick(size_t length);
  bool Fail(int err);

  int fd_ = -1;
  std::string path_;
  std::string temp_;  // empty for a scratch file
  bool exclusive_ = false;
  // Not zeroed when it grows: every file would pay for clearing the chunk.
  std::unique_ptr<char[]> buf_;
  size_t size_ = 0;
  size_t used_ = 0;
  uint64_t written_ = 0;  // bytes written to the file so far
  std::string error_;
};

}  // namespace tamso
