// Reading a local file around the page cache when the cache does not hold it.
#pragma once

#include <cstdint>
#include <vector>

#include "format/error.h"

namespace qs {

// Bytes a caller fills.
struct OutBytes {
  uint8_t* data;
  uint64_t size;
};

// Whether the page cache holds all but a few pages of bytes [offset, offset + n)
// of `fd`'s file. True when the kernel does not say (older kernels, files the
// caller may not ask about), so that those are read through the cache as before.
bool range_cached(int fd, uint64_t offset, uint64_t n);

// Fills `out`, in order, with the file's bytes from `offset` on, read through
// `direct_fd` (opened with O_DIRECT) in aligned blocks into a buffer of its own
// and copied out: the disk's data lands once in memory, with no page cache to
// fill and reclaim. Errors: Io (EIO when the file ends inside the range, EINVAL
// when the file system refuses direct reads).
Status read_direct(int direct_fd, uint64_t offset, const std::vector<OutBytes>& out);

}  // namespace qs
