#pragma once
// The write-back of written files (and of large files' chunks as they are
// written) started by a kernel worker, on the other core, while the pass
// goes on: their blocks are allocated and written in the order they were
// handed in, without a flush. The door still waits for each file itself
// (WriteOut), in that order, before a durability point counts on it; by
// then there is mostly nothing left to wait for. Without io_uring (an old
// kernel, a sandbox that forbids it) ok() is false and the callers start
// the write-back themselves.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tamso {

class WriteBack {
 public:
  WriteBack();
  ~WriteBack();
  WriteBack(const WriteBack&) = delete;
  WriteBack& operator=(const WriteBack&) = delete;

  // The one the process shares: one kernel worker, one order.
  static WriteBack& Shared();

  bool ok() const { return ring_ != nullptr; }
  // Starts writing out `fd`'s bytes (`length` 0: to its end); a range is
  // handed to the kernel at once, whole files in batches. False: not started.
  bool Start(int fd, uint64_t offset = 0, uint64_t length = 0);
  // Hands what was started to the kernel now: before a file started here
  // is closed (its number could name another file by the time it is read).
  void Submit();

 private:
  void Reap();

  struct Ring;
  std::unique_ptr<Ring> ring_;
  size_t queued_ = 0;  // not yet submitted
};

}  // namespace tamso
