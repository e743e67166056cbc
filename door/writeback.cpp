#include "door/writeback.h"

#include <fcntl.h>
#include <liburing.h>

#include <cstdint>

namespace tamso {
namespace {

constexpr unsigned kEntries = 128;
constexpr size_t kSubmitEvery = 8;  // one system call for this many files

}  // namespace

struct WriteBack::Ring {
  io_uring ring;
};

WriteBack::WriteBack() {
  auto ring = std::make_unique<Ring>();
  if (io_uring_queue_init(kEntries, &ring->ring, 0) != 0) return;
  // One worker: the files are written out in the order they came (the one
  // written last carries the rest in its commit), and the other core stays
  // free for the server and the decoder.
  unsigned workers[2] = {1, 1};
  if (io_uring_register_iowq_max_workers(&ring->ring, workers) != 0) {
    io_uring_queue_exit(&ring->ring);
    return;
  }
  ring_ = std::move(ring);
}

WriteBack::~WriteBack() {
  // The kernel finishes what was started; nothing waits for it here.
  if (ring_) io_uring_queue_exit(&ring_->ring);
}

void WriteBack::Reap() {
  io_uring_cqe* cqe = nullptr;
  while (io_uring_peek_cqe(&ring_->ring, &cqe) == 0 && cqe) io_uring_cqe_seen(&ring_->ring, cqe);
}

WriteBack& WriteBack::Shared() {
  static WriteBack shared;
  return shared;
}

bool WriteBack::Start(int fd, uint64_t offset, uint64_t length) {
  if (!ring_ || length > UINT32_MAX) return false;
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_->ring);
  if (!sqe) {
    Submit();
    sqe = io_uring_get_sqe(&ring_->ring);
    if (!sqe) return false;
  }
  // Only started: whether it reached the disk the door learns by waiting.
  io_uring_prep_sync_file_range(sqe, fd, static_cast<unsigned>(length), offset,
                                SYNC_FILE_RANGE_WRITE);
  if (++queued_ >= kSubmitEvery || length != 0) Submit();
  return true;
}

void WriteBack::Submit() {
  if (!ring_ || queued_ == 0) return;
  io_uring_submit(&ring_->ring);
  queued_ = 0;
  Reap();
}

}  // namespace tamso
