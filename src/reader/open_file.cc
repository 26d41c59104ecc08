#include "reader/open_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include "base/sha256.h"
#include "base/unique_fd.h"

namespace qs {

namespace {

// Owns a mapping until a FileMapping takes it over; making the shared
// FileMapping can still fail with bad_alloc after mmap succeeded.
class UniqueMap {
 public:
  UniqueMap(void* address, size_t length) : address_(address), length_(length) {}
  ~UniqueMap() {
    if (address_ != nullptr) ::munmap(address_, length_);
  }
  UniqueMap(const UniqueMap&) = delete;
  UniqueMap& operator=(const UniqueMap&) = delete;
  void release() { address_ = nullptr; }

 private:
  void* address_;
  size_t length_;
};

struct DCtxFree {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};

// Decoder output is collected in pieces of this size.
constexpr size_t kOutputPiece = 8192;

QsError decompression_failed(std::string_view reason) {
  return QsError::malformed(detail::zstd_decompression_failed(reason));
}

int open_read_only(const char* path, int extra_flags) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC | extra_flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// The rest of open_file: every read of the mapping happens in here.
Result<OpenFile> read_mapping(const std::shared_ptr<const FileMapping>& mapping, bool verify);

uint64_t FileMapping::current_size() const {
  struct stat st;
  // If the size cannot be read, nothing says the file shrank.
  if (::fstat(fd_, &st) != 0) return length_;
  return static_cast<uint64_t>(st.st_size);
}

FileMapping::~FileMapping() {
  ::munmap(address_, length_);
  ::close(fd_);
}

Status verify_footer(const uint8_t* file, uint64_t /*header_length*/, uint64_t data_start,
                     uint64_t blob_length) {
  // Header text, padding and stored blob are contiguous, so one update covers
  // them; the prefix is deliberately outside the digest.
  const uint64_t end = data_start + blob_length;
  Sha256 sha;
  sha.update(file + kPrefixSize, end - kPrefixSize);
  const Digest digest = sha.finish();
  if (std::memcmp(digest.data(), file + end, kFooterSize) != 0) return QsError::checksum_mismatch();
  return Status::success();
}

Result<std::vector<uint8_t>> decompress_blob(const uint8_t* stored, uint64_t size) {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) throw std::bad_alloc();

  const size_t input_piece = ZSTD_DStreamInSize();
  std::vector<uint8_t> out;
  size_t produced = 0;
  // True once a frame has been decoded and flushed completely; the stored
  // bytes must end exactly there. No frame at all (empty input) is incomplete.
  bool frame_complete = false;

  uint64_t offset = 0;
  while (offset < size) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(size - offset, input_piece));
    ZSTD_inBuffer in{stored + offset, piece, 0};
    offset += piece;
    // A full output piece may leave decoded bytes inside the decoder, so it is
    // called again even when this input piece is used up.
    bool output_pending = false;
    while (in.pos < in.size || output_pending) {
      if (frame_complete) {
        // More input after a finished frame: it starts the next frame.
        ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_only);
        frame_complete = false;
      }
      // Growing through resize keeps the amortised doubling of std::vector;
      // bad_alloc from it reaches the caller as an allocation failure.
      out.resize(produced + kOutputPiece);
      ZSTD_outBuffer o{out.data() + produced, kOutputPiece, 0};
      const size_t ret = ZSTD_decompressStream(dctx.get(), &o, &in);
      if (ZSTD_isError(ret)) return decompression_failed(ZSTD_getErrorName(ret));
      produced += o.pos;
      frame_complete = (ret == 0);
      output_pending = !frame_complete && o.pos == o.size;
    }
  }
  if (!frame_complete) return decompression_failed("incomplete frame");
  out.resize(produced);
  return out;
}

Result<OpenFile> open_file(std::string_view path, bool verify) {
  if (path.find('\0') != std::string_view::npos) return QsError::io_nul_in_path();
  const std::string c_path(path);

  // O_NONBLOCK keeps a FIFO from blocking the open until a writer appears;
  // regular files are only mapped, so reads never see it. A regular file
  // under another process's write lease refuses a non-blocking open with
  // EWOULDBLOCK instead of waiting while the lease is given up; that open is
  // repeated blocking, as any plain reader's would be.
  int raw_fd = open_read_only(c_path.c_str(), O_NONBLOCK);
  if (raw_fd < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
    raw_fd = open_read_only(c_path.c_str(), 0);
  }
  if (raw_fd < 0) return QsError::io_errno(errno);
  UniqueFd fd(raw_fd);

  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return QsError::io_errno(errno);
  // A directory opens read-only but cannot be mapped; name the real reason
  // instead of the mapping's "No such device".
  if (S_ISDIR(st.st_mode)) return QsError::io_errno(EISDIR);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size == 0) return QsError::malformed(detail::file_empty());

  void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (address == MAP_FAILED) return QsError::io_errno(errno);
  UniqueMap map_guard(address, size);
  auto mapping = std::make_shared<const FileMapping>(address, size, fd.get());
  map_guard.release();
  fd.release();
  ::madvise(address, size, MADV_RANDOM);  // advice only; a refusal changes nothing
  return mapping->guarded([&] { return read_mapping(mapping, verify); });
}

Result<OpenFile> read_mapping(const std::shared_ptr<const FileMapping>& mapping, bool verify) {
  const uint64_t size = mapping->size();
  const uint8_t* bytes = mapping->data();
  QS_ASSIGN_OR_RETURN(const Regions regions, check_regions(bytes, size));

  // The footer covers the stored bytes, so it is checked before they are
  // decompressed or parsed.
  if (verify && regions.has_checksum()) {
    QS_TRY(verify_footer(bytes, regions.header_length, regions.data_start, regions.blob_length));
  }

  std::shared_ptr<const BlobStorage> storage;
  uint64_t data_offset;
  if (regions.is_compressed()) {
    QS_ASSIGN_OR_RETURN(std::vector<uint8_t> blob,
                        decompress_blob(bytes + regions.data_start, regions.blob_length));
    storage = std::make_shared<const BlobStorage>(std::move(blob));
    data_offset = 0;
  } else {
    storage = std::make_shared<const BlobStorage>(mapping);
    data_offset = regions.data_start;
  }
  // For a Mapped storage this equals regions.blob_length; for an Owned one it
  // is the decompressed length.
  const uint64_t blob_length =
      regions.is_compressed() ? storage->size() : regions.blob_length;

  const std::string_view text(reinterpret_cast<const char*>(bytes) + kPrefixSize,
                              regions.header_length);
  QS_ASSIGN_OR_RETURN(Header header, parse_header(text, blob_length));

  OpenFile file;
  file.header = std::move(header);
  file.blob = std::move(storage);
  file.data_offset = data_offset;
  file.has_checksum = regions.has_checksum();
  file.is_compressed = regions.is_compressed();
  // Dropping `mapping` here releases a compressed file's mapping and
  // descriptor; an uncompressed file's storage keeps them.
  return file;
}

}  // namespace qs
