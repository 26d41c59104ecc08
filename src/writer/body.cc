// The body writer: blob assembly, compression and the buffered file output
// with the running digest.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>

#include <zstd.h>

#include "format/layout.h"
#include "base/sha256.h"
#include "writer/atomic_file.h"
#include "writer/writer.h"

namespace qs {

namespace {

Status write_all(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return QsError::io_errno(errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Status::success();
}

// The single buffer between the body writer and the file: small writes
// collect, large ones go straight through so blobs are never copied here.
class BufferedWriter {
 public:
  explicit BufferedWriter(int fd) : fd_(fd) {}

  Status write(const uint8_t* data, size_t n) {
    if (n > kWriteBufferBytes - used_) QS_TRY(flush());
    if (n >= kWriteBufferBytes) return write_all(fd_, data, n);
    std::memcpy(buffer_ + used_, data, n);
    used_ += n;
    return Status::success();
  }

  Status flush() {
    const size_t n = used_;
    used_ = 0;
    return write_all(fd_, buffer_, n);
  }

 private:
  int fd_;
  size_t used_ = 0;
  uint8_t buffer_[kWriteBufferBytes];
};

// The raw blob, built once at its final size. The table and the inputs come
// from our own callers, so every refusal here guards that contract rather
// than user input.
Result<std::unique_ptr<uint8_t[]>> assemble_blob(const TensorTable& table,
                                                  const std::vector<TensorInput>& inputs,
                                                  uint64_t blob_length) {
  // First input of each name, as a linear search would find it.
  std::unordered_map<std::string_view, const TensorInput*> by_name;
  by_name.reserve(inputs.size());
  for (const TensorInput& in : inputs) by_name.emplace(in.name, &in);

  auto blob = std::make_unique_for_overwrite<uint8_t[]>(blob_length);
  uint64_t cursor = 0;
  for (const auto& e : table) {
    auto it = by_name.find(e.name);
    if (it == by_name.end()) return QsError::malformed(detail::missing_tensor_input(e.name));
    if (e.info.begin != cursor) {
      return QsError::malformed(detail::cursor_mismatch(e.name, e.info.begin, cursor));
    }
    const TensorInput& in = *it->second;
    // Without these two the copy below could run past the buffer.
    if (e.info.end < e.info.begin || e.info.end > blob_length) {
      return QsError::invalid_offsets(e.name, e.info.begin, e.info.end, blob_length);
    }
    if (in.size != e.info.end - e.info.begin) {
      return QsError::malformed(detail::data_size_mismatch(
          e.name, dtype_name(in.dtype), format_shape(in.shape), e.info.end - e.info.begin, in.size));
    }
    if (in.size) std::memcpy(blob.get() + e.info.begin, in.data, in.size);
    cursor = e.info.end;
  }
  // A blob_length beyond the last tensor must not carry heap garbage to disk.
  if (cursor < blob_length) std::memset(blob.get() + cursor, 0, blob_length - cursor);
  return blob;
}

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

QsError zstd_error(size_t code) {
  return QsError::malformed(detail::zstd_compression_failed(ZSTD_getErrorName(code)));
}

// One zstd frame of `raw`, produced through a fixed staging buffer.
Result<std::vector<uint8_t>> compress_blob(const uint8_t* raw, uint64_t size, int32_t level) {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) throw std::bad_alloc();
  // The level goes in unchanged: zstd maps 0 to its default and clamps the
  // rest to its own bounds.
  size_t rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  if (ZSTD_isError(rc)) return zstd_error(rc);

  std::vector<uint8_t> out;
  auto staging = std::make_unique_for_overwrite<uint8_t[]>(kCompressStagingBytes);
  ZSTD_inBuffer in{raw, size, 0};
  while (in.pos < in.size) {
    ZSTD_outBuffer o{staging.get(), kCompressStagingBytes, 0};
    rc = ZSTD_compressStream2(cctx.get(), &o, &in, ZSTD_e_continue);
    if (ZSTD_isError(rc)) return zstd_error(rc);
    out.insert(out.end(), staging.get(), staging.get() + o.pos);
  }
  do {
    ZSTD_outBuffer o{staging.get(), kCompressStagingBytes, 0};
    rc = ZSTD_endStream(cctx.get(), &o);
    if (ZSTD_isError(rc)) return zstd_error(rc);
    // Pending output but no progress would otherwise loop for ever.
    if (rc != 0 && o.pos == 0) {
      return QsError::malformed(detail::zstd_compression_failed("incomplete frame"));
    }
    out.insert(out.end(), staging.get(), staging.get() + o.pos);
  } while (rc != 0);
  return out;
}

// Prefix, header, padding, stored blob and footer into `sink`. Nothing is
// written before the blob is assembled and compressed, so those failures
// leave an empty file.
Status write_body(BufferedWriter& sink, std::string_view header_text, const TensorTable& table,
                  const std::vector<TensorInput>& inputs, uint64_t blob_length, bool checksum,
                  bool compress, int32_t level) {
  QS_ASSIGN_OR_RETURN(std::unique_ptr<uint8_t[]> raw, assemble_blob(table, inputs, blob_length));
  const uint8_t* stored = raw.get();
  uint64_t stored_length = blob_length;
  std::vector<uint8_t> compressed;
  if (compress) {
    QS_ASSIGN_OR_RETURN(compressed, compress_blob(raw.get(), blob_length, level));
    raw.reset();  // the raw blob is not needed any more; keep the peak low
    stored = compressed.data();
    stored_length = compressed.size();
  }

  const uint32_t flags = (compress ? kFlagCompressed : 0) | (checksum ? kFlagChecksum : 0);
  const auto prefix = encode_prefix(flags, header_text.size());
  static constexpr uint8_t kZeros[kDataAlignment] = {};
  const auto* header = reinterpret_cast<const uint8_t*>(header_text.data());
  const size_t padding = padding_for(header_text.size());

  QS_TRY(sink.write(prefix.data(), prefix.size()));
  QS_TRY(sink.write(header, header_text.size()));
  QS_TRY(sink.write(kZeros, padding));
  QS_TRY(sink.write(stored, stored_length));
  if (checksum) {
    Sha256 sha;
    sha.update(header, header_text.size());
    sha.update(kZeros, padding);
    sha.update(stored, stored_length);
    const Digest digest = sha.finish();
    QS_TRY(sink.write(digest.data(), digest.size()));
  }
  return Status::success();
}

}  // namespace

Status commit_file(std::string_view path, std::string_view header_text, const TensorTable& table,
                   const std::vector<TensorInput>& inputs, uint64_t blob_length, bool checksum,
                   bool compress, int32_t level, const std::function<Status()>& inputs_intact) {
  AtomicFile file;
  QS_TRY(file.create(path));
  BufferedWriter sink(file.fd());
  QS_TRY(write_body(sink, header_text, table, inputs, blob_length, checksum, compress, level));
  QS_TRY(sink.flush());
  if (inputs_intact) QS_TRY(inputs_intact());
  return file.commit();
}

}  // namespace qs
