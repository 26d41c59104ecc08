// Where a written file's bytes go: an ordered stream, front to back.
//
// The writer produces a file in one pass in file order (prefix, header,
// padding, blob, footer) and never seeks back, since the prefix holds only
// the header's length. A destination is therefore a sink that appends: a
// local file (the atomic temporary file, or any descriptor) is one; one that
// uploads the bytes in parts can be another.
#pragma once

#include <cstdint>

#include "format/error.h"

namespace qs {

class Sink {
 public:
  virtual ~Sink() = default;

  // Appends [data, data + n). Errors: Io.
  virtual Status append(const uint8_t* data, uint64_t n) = 0;

  // Appends `n` bytes of the file behind `fd` from `offset` on, which are
  // also [data, data + n) in memory. A sink that can have them copied
  // without passing through memory (the kernel's copy between files) does
  // so; the others, and this one when the kernel cannot, append `data`.
  // Errors: Io (EIO when the source ends early).
  virtual Status append_copy(int fd, uint64_t offset, const uint8_t* data, uint64_t n) {
    static_cast<void>(fd);
    static_cast<void>(offset);
    return append(data, n);
  }
};

// A sink writing to an open descriptor from its current position. Starts the
// write-back of what it has written every few MiB, so the disk works while
// the rest is produced and a final flush has little left to wait for.
class DescriptorSink final : public Sink {
 public:
  explicit DescriptorSink(int fd) : fd_(fd) {}

  Status append(const uint8_t* data, uint64_t n) override;
  Status append_copy(int fd, uint64_t offset, const uint8_t* data, uint64_t n) override;

 private:
  int fd_;
  bool can_copy_ = true;
  uint64_t written_ = 0;  // bytes in the file
  uint64_t started_ = 0;  // bytes whose write-back has been started

  void wrote(uint64_t n);
};

}  // namespace qs
