/*
 * Wraps one zstd decoding context that decodes a run of concatenated frames piece by piece,
 * writing into whatever output window each inflate() call is given and counting every decoded byte
 * against a fixed limit. State carried between calls (frame ended, output filled mid-frame) lets
 * inflate() restart the context at each frame boundary and tells finish() whether the stream
 * stopped cleanly.
 */
#include "reader/inflater.h"

#include <new>

#include <zstd.h>

namespace qs {

void Inflater::Free::operator()(ZSTD_DCtx_s* ctx) const { ZSTD_freeDCtx(ctx); }

Inflater::Inflater(uint64_t limit) : ctx_(ZSTD_createDCtx()), limit_(limit) {
  if (!ctx_) throw std::bad_alloc();
}

Inflater::~Inflater() = default;

Status Inflater::inflate(const uint8_t* in, size_t in_size, size_t* in_pos, uint8_t* out,
                         size_t out_size, size_t* out_pos) {
  ZSTD_inBuffer i{in, in_size, *in_pos};
  ZSTD_outBuffer o{out, out_size, *out_pos};
  // As decode_frames: a frame's end followed by more input starts the next
  // frame; a full output may leave decoded bytes inside the decoder.
  while ((i.pos < i.size || pending_) && o.pos < o.size) {
    // The last call ended a frame: with input left, a session-only reset starts the next frame.
    // With none, the loop stops so that finish() sees a frame boundary.
    if (frame_complete_) {
      if (i.pos == i.size) break;
      ZSTD_DCtx_reset(ctx_.get(), ZSTD_reset_session_only);
      frame_complete_ = false;
    }
    const size_t before = o.pos;
    const size_t ret = ZSTD_decompressStream(ctx_.get(), &o, &i);
    if (ZSTD_isError(ret)) {
      *in_pos = i.pos;
      *out_pos = o.pos;
      return QsError::malformed(detail::zstd_decompression_failed(ZSTD_getErrorName(ret)));
    }
    produced_ += o.pos - before;
    // A zero return means the frame is fully decoded and flushed. A full output before that may
    // leave bytes inside the decoder, so pending_ keeps the loop going without input.
    frame_complete_ = (ret == 0);
    pending_ = !frame_complete_ && o.pos == o.size;
    if (produced_ > limit_) {
      *in_pos = i.pos;
      *out_pos = o.pos;
      return QsError::malformed(detail::zstd_blob_exceeds(limit_));
    }
  }
  *in_pos = i.pos;
  *out_pos = o.pos;
  return Status::success();
}

// frame_complete_ starts false, so a stream that held no frame at all also fails here.
Status Inflater::finish() const {
  if (!frame_complete_ || pending_)
    return QsError::malformed(detail::zstd_decompression_failed("incomplete frame"));
  return Status::success();
}

}  // namespace qs
