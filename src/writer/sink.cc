#include "writer/sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "writer/writer.h"

namespace qs {

namespace {

bool copy_unsupported(int e) {
  return e == EXDEV || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == EBADF;
}

}  // namespace

Status DescriptorSink::append(const uint8_t* data, uint64_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd_, data, static_cast<size_t>(std::min<uint64_t>(n, kWriteChunkBytes)));
    if (w < 0) {
      if (errno == EINTR) continue;
      return QsError::io_errno(errno);
    }
    data += w;
    n -= static_cast<uint64_t>(w);
    wrote(static_cast<uint64_t>(w));
  }
  return Status::success();
}

Status DescriptorSink::append_copy(int fd, uint64_t offset, const uint8_t* data, uint64_t n) {
  if (!can_copy_) return append(data, n);
  loff_t from = static_cast<loff_t>(offset);
  uint64_t left = n;
  while (left > 0) {
    // No more per call than the write-back step, so the disk starts on each
    // step while the kernel copies the next, as it does for plain writes.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kWritebackBytes));
    const ssize_t got = ::copy_file_range(fd, &from, fd_, nullptr, want, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && left == n && copy_unsupported(errno)) {
      can_copy_ = false;
      return append(data, n);
    }
    if (got < 0) return QsError::io_errno(errno);
    // The source ended early: it shrank under us.
    if (got == 0) return QsError::io_errno(EIO);
    left -= static_cast<uint64_t>(got);
    wrote(static_cast<uint64_t>(got));
  }
  return Status::success();
}

void DescriptorSink::wrote(uint64_t n) {
  // Advice only: the final flush reports any failure.
  written_ += n;
  if (written_ - started_ < kWritebackBytes) return;
  ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                    SYNC_FILE_RANGE_WRITE);
  started_ = written_;
}

}  // namespace qs
