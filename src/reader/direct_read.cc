#include "reader/direct_read.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <sys/syscall.h>
#include <unistd.h>

namespace qs {

namespace {

// Offsets, lengths and memory of direct reads are aligned to this: a page
// satisfies every common device's logical block size. A file system that
// wants more refuses with EINVAL, and the caller reads through the cache.
constexpr uint64_t kDirectAlign = 4096;
// One read at a time: the largest request the block layer commonly issues
// whole (max_sectors_kb is often 4 MiB or less), so every read is one
// request and two threads keep two in flight. 8-16 MiB reads measured slower.
constexpr uint64_t kDirectChunk = 4 << 20;
// The cachestat(2) system call (Linux 6.5), numbered alike on every
// architecture; older C library headers lack it.
constexpr long kCachestat = 451;

struct CachestatRange {
  uint64_t off;
  uint64_t len;
};
struct Cachestat {
  uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
};

struct Free {
  void operator()(uint8_t* p) const { std::free(p); }
};

}  // namespace

bool range_cached(int fd, uint64_t offset, uint64_t n) {
  if (n == 0) return true;
  CachestatRange range{offset, n};
  Cachestat stat{};
  if (::syscall(kCachestat, fd, &range, &stat, 0) != 0) return true;
  const uint64_t pages = (offset + n + kDirectAlign - 1) / kDirectAlign - offset / kDirectAlign;
  return stat.nr_cache + pages / 16 >= pages;
}

Status read_direct(int direct_fd, uint64_t offset, const std::vector<OutBytes>& out) {
  uint64_t total = 0;
  for (const OutBytes& o : out) total += o.size;
  if (total == 0) return Status::success();
  void* raw = nullptr;
  if (::posix_memalign(&raw, kDirectAlign, kDirectChunk) != 0) throw std::bad_alloc();
  const std::unique_ptr<uint8_t, Free> bounce(static_cast<uint8_t*>(raw));
  const uint64_t end = offset + total;
  uint64_t pos = offset - offset % kDirectAlign;  // the file offset of the next read
  uint64_t cursor = offset;                       // the next byte to copy out
  size_t span = 0;
  uint64_t into = 0;  // bytes of out[span] filled
  while (out[span].size == 0) ++span;
  while (cursor < end) {
    const uint64_t left = end - pos;
    const uint64_t want =
        std::min(kDirectChunk, (left + kDirectAlign - 1) / kDirectAlign * kDirectAlign);
    ssize_t got;
    do {
      got = ::pread(direct_fd, bounce.get(), static_cast<size_t>(want), static_cast<off_t>(pos));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return QsError::io_errno(errno);
    const uint64_t have = pos + static_cast<uint64_t>(got);
    // Nothing more, or the end of the file before the range's: it shrank.
    if (have <= cursor) return QsError::io_errno(EIO);
    const uint64_t stop = std::min(have, end);
    while (cursor < stop) {
      const OutBytes& o = out[span];
      const uint64_t n = std::min(o.size - into, stop - cursor);
      std::memcpy(o.data + into, bounce.get() + (cursor - pos), static_cast<size_t>(n));
      cursor += n;
      into += n;
      if (into == o.size) {
        ++span;
        into = 0;
        while (span < out.size() && out[span].size == 0) ++span;
      }
    }
    // A direct read stops early only at the end of the file (or on a signal,
    // at a block boundary): continue from an aligned offset.
    if (static_cast<uint64_t>(got) % kDirectAlign != 0 && cursor < end)
      return QsError::io_errno(EIO);
    pos = have;
  }
  return Status::success();
}

}  // namespace qs
