// The body writer: streams a write plan into a sink in file order,
// compressing and hashing on the way, with no copy of the blob in memory.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include <zstd.h>

#include "base/sha256.h"
#include "base/xxh3.h"
#include "format/layout.h"
#include "writer/atomic_file.h"
#include "writer/sink.h"
#include "writer/writer.h"

namespace qs {

namespace {

// Everything the body passes on its way to the sink. Small writes collect
// in a buffer; large ones go straight from the caller's memory. Once the
// digest is started every byte is hashed as it passes, large ones chunk by
// chunk just before they are handed on, while they are still in cache; a
// tensor's own checksum, when one is asked for, is fed in the same step.
class BodyStream {
 public:
  explicit BodyStream(Sink& sink)
      : sink_(sink), buffer_(std::make_unique_for_overwrite<uint8_t[]>(kWriteBufferBytes)) {}

  void start_digest() { hashing_ = true; }

  Status write(const uint8_t* data, uint64_t n, Xxh3* item = nullptr) {
    if (n > kWriteBufferBytes - used_) QS_TRY(flush());
    if (n < kWriteBufferBytes) {
      if (hashing_) sha_.update(data, n);
      if (item) item->update(data, static_cast<size_t>(n));
      std::memcpy(buffer_.get() + used_, data, n);
      used_ += n;
      return Status::success();
    }
    while (n > 0) {
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, kWriteChunkBytes));
      if (hashing_) sha_.update(data, chunk);
      if (item) item->update(data, chunk);
      QS_TRY(sink_.append(data, chunk));
      data += chunk;
      n -= chunk;
    }
    return Status::success();
  }

  // The file's bytes [offset, offset + n) of `piece.fd`, which the sink may
  // copy without reading them; through memory when they must be hashed.
  Status copy(const DataPiece& piece) {
    if (hashing_) return write(piece.data, piece.size);
    QS_TRY(flush());
    return sink_.append_copy(piece.fd, piece.file_offset, piece.data, piece.size);
  }

  Status flush() {
    const size_t n = used_;
    used_ = 0;
    return sink_.append(buffer_.get(), n);
  }

  Digest finish_digest() { return sha_.finish(); }

 private:
  Sink& sink_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t used_ = 0;
  bool hashing_ = false;
  Sha256 sha_;
};

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxFree>;

QsError zstd_error(size_t code) {
  return QsError::malformed(detail::zstd_compression_failed(ZSTD_getErrorName(code)));
}

// One zstd frame over all pieces, produced through a fixed output buffer
// into the sink. The blob's size is declared up front: the frame header
// then records it, and readers can size their output exactly.
class FrameWriter {
 public:
  // Everything that can refuse the settings runs here, before any byte of
  // the file is written.
  Status init(int32_t level, uint64_t blob_length) {
    cctx_.reset(ZSTD_createCCtx());
    if (!cctx_) throw std::bad_alloc();
    // The level goes in unchanged: zstd maps 0 to its default and clamps the
    // rest to its own bounds.
    size_t rc = ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_compressionLevel, level);
    if (ZSTD_isError(rc)) return zstd_error(rc);
    rc = ZSTD_CCtx_setPledgedSrcSize(cctx_.get(), blob_length);
    if (ZSTD_isError(rc)) return zstd_error(rc);
    // A large blob is compressed by zstd's worker threads while this thread
    // writes what they produced: still one frame, which any reader decodes.
    // Higher levels, whose tables are large, would multiply them by the
    // workers.
    if (blob_length >= kCompressWorkersMinBytes && level <= kCompressWorkersMaxLevel) {
      const int workers = static_cast<int>(
          std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, kMaxCompressWorkers));
      // Without threads in the library the setting is refused: compress here.
      if (!ZSTD_isError(ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_nbWorkers, workers))) {
        ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_jobSize, kCompressJobBytes);
      }
    }
    out_ = std::make_unique_for_overwrite<uint8_t[]>(kCompressStagingBytes);
    return Status::success();
  }

  Status feed(BodyStream& sink, const uint8_t* data, uint64_t n) {
    ZSTD_inBuffer in{data, static_cast<size_t>(n), 0};
    while (in.pos < in.size) {
      ZSTD_outBuffer o{out_.get(), kCompressStagingBytes, 0};
      const size_t rc = ZSTD_compressStream2(cctx_.get(), &o, &in, ZSTD_e_continue);
      if (ZSTD_isError(rc)) return zstd_error(rc);
      QS_TRY(sink.write(out_.get(), o.pos));
    }
    return Status::success();
  }

  // The same, hashing the input into `item` chunk by chunk while it is in cache.
  Status feed(BodyStream& sink, const uint8_t* data, uint64_t n, Xxh3& item) {
    while (n > 0) {
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, kWriteChunkBytes));
      item.update(data, chunk);
      QS_TRY(feed(sink, data, chunk));
      data += chunk;
      n -= chunk;
    }
    return Status::success();
  }

  Status end(BodyStream& sink) {
    ZSTD_inBuffer in{nullptr, 0, 0};
    size_t rc;
    do {
      ZSTD_outBuffer o{out_.get(), kCompressStagingBytes, 0};
      rc = ZSTD_compressStream2(cctx_.get(), &o, &in, ZSTD_e_end);
      if (ZSTD_isError(rc)) return zstd_error(rc);
      // Pending output but no progress would otherwise loop for ever.
      if (rc != 0 && o.pos == 0) {
        return QsError::malformed(detail::zstd_compression_failed("incomplete frame"));
      }
      QS_TRY(sink.write(out_.get(), o.pos));
    } while (rc != 0);
    return Status::success();
  }

 private:
  CCtxPtr cctx_;
  std::unique_ptr<uint8_t[]> out_;
};

// Prefix, header, padding, stored blob and footer, in file order, and their
// digests when asked for.
Status stream_body(BodyStream& sink, const WritePlan& plan, FrameWriter* frame,
                   WriteDigests* digests) {
  const uint32_t flags =
      (plan.compress ? kFlagCompressed : 0) | (plan.checksum ? kFlagChecksum : 0);
  const std::string& text = plan.header_text;
  const auto prefix = Prefix::current(flags, text.size()).encode();
  static constexpr uint8_t kZeros[kDataAlignment] = {};

  QS_TRY(sink.write(prefix.data(), prefix.size()));
  // The footer covers everything after the prefix.
  if (plan.checksum) sink.start_digest();
  QS_TRY(sink.write(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  QS_TRY(sink.write(kZeros, padding_for(text.size())));
  const auto& pieces = plan.pieces;
  std::optional<Xxh3> item;
  if (digests) {
    item.emplace();
    item->update(prefix.data(), prefix.size());
    item->update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    item->update(kZeros, padding_for(text.size()));
    digests->head = item->digest();
    digests->pieces.clear();
    digests->pieces.reserve(pieces.size());
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    DataPiece piece = pieces[i];
    if (item) {
      // Through memory, never the kernel's copy: the bytes must pass here.
      item->reset();
      if (piece.size) {
        QS_TRY(frame ? frame->feed(sink, piece.data, piece.size, *item)
                     : sink.write(piece.data, piece.size, &*item));
      }
      digests->pieces.push_back(item->digest());
      continue;
    }
    if (piece.size == 0) continue;
    if (frame) {
      QS_TRY(frame->feed(sink, piece.data, piece.size));
      continue;
    }
    // Pieces that continue each other in the same file go as one copy.
    while (piece.fd >= 0 && i + 1 < pieces.size() && pieces[i + 1].fd == piece.fd &&
           pieces[i + 1].file_offset == piece.file_offset + piece.size &&
           pieces[i + 1].data == piece.data + piece.size) {
      piece.size += pieces[++i].size;
    }
    QS_TRY(piece.fd >= 0 && piece.size >= kWriteBufferBytes ? sink.copy(piece)
                                                             : sink.write(piece.data, piece.size));
  }
  if (frame) QS_TRY(frame->end(sink));
  if (plan.checksum) {
    const Digest digest = sink.finish_digest();
    QS_TRY(sink.write(digest.data(), digest.size()));
  }
  return sink.flush();
}

}  // namespace

uint64_t WritePlan::blob_length() const {
  uint64_t n = 0;
  for (const DataPiece& p : pieces) n += p.size;
  return n;
}

Status write_body(Sink& sink, const WritePlan& plan, WriteDigests* digests) {
  FrameWriter frame;
  if (plan.compress) QS_TRY(frame.init(plan.compress_level, plan.blob_length()));
  BodyStream stream(sink);
  QS_TRY(stream_body(stream, plan, plan.compress ? &frame : nullptr, digests));
  if (plan.inputs_intact) QS_TRY(plan.inputs_intact());
  return Status::success();
}

Status write_file(std::string_view path, const WritePlan& plan, WriteDigests* digests) {
  // Everything that can refuse the settings runs before the file is created.
  if (plan.compress) QS_TRY(FrameWriter().init(plan.compress_level, plan.blob_length()));
  AtomicFile file;
  QS_TRY(file.create(path));
  DescriptorSink sink(file.fd());
  QS_TRY(write_body(sink, plan, digests));
  return file.commit();
}

Status write_stream(int fd, const WritePlan& plan, WriteDigests* digests) {
  DescriptorSink sink(fd);
  return write_body(sink, plan, digests);
}

}  // namespace qs
