// A compressed data blob decoded as its stored bytes arrive, into outputs the
// caller picks piece by piece: what reads a compressed file's tensors
// straight into their destinations in bounded memory, as decompress_blob()
// would decode them (every frame, joined; the same errors and limit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "format/error.h"

struct ZSTD_DCtx_s;

namespace qs {

class Inflater {
 public:
  // Refuses a stream once it decodes past `limit` bytes.
  explicit Inflater(uint64_t limit);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Decodes from in[*in_pos, in_size) into out[*out_pos, out_size), advancing
  // both, until the input is used up or the output is full. Errors:
  // MalformedHeader "zstd decompression failed: {reason}", and the
  // zstd_blob_exceeds detail past the limit.
  Status inflate(const uint8_t* in, size_t in_size, size_t* in_pos, uint8_t* out,
                 size_t out_size, size_t* out_pos);
  // Whether the decoder holds decoded bytes a full output left behind: call
  // inflate() again, with more room, even without more input.
  bool pending() const { return pending_; }
  // Bytes decoded so far.
  uint64_t produced() const { return produced_; }
  // After the last stored byte: errors "incomplete frame" when the stream
  // ends inside a frame (or holds none).
  Status finish() const;

 private:
  struct Free {
    void operator()(ZSTD_DCtx_s* ctx) const;
  };
  std::unique_ptr<ZSTD_DCtx_s, Free> ctx_;
  uint64_t limit_;
  uint64_t produced_ = 0;
  bool frame_complete_ = false;
  bool pending_ = false;
};

}  // namespace qs
