#include "reader/open_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include "base/sha256.h"
#include "format/safetensors.h"

namespace qs {

namespace {

struct DCtxFree {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};

// The first output buffer for frames that do not state their size.
constexpr size_t kFirstOutputBytes = 65536;
// Ranges shorter than this are read without read-ahead advice.
constexpr uint64_t kReadAheadMinBytes = 65536;
// Within the smallest read-ahead window the kernel is configured with.
constexpr uint64_t kReadAheadPieceBytes = 131072;
// One read system call moves at most this much (Linux stops near 2 GiB).
constexpr uint64_t kMaxReadBytes = 1 << 30;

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
  if (::fstat(fd_.get(), &st) != 0) return size();
  return static_cast<uint64_t>(st.st_size);
}

Result<std::shared_ptr<const FileMapping>> FileMapping::map(UniqueFd fd, uint64_t size) {
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (address == MAP_FAILED) return QsError::io_errno(errno);
  UniqueMapping map(address, size);
  ::madvise(address, size, MADV_RANDOM);  // advice only; a refusal changes nothing
  // Until the shared pointer holds it, the locals own both, so a bad_alloc
  // here releases them.
  return std::shared_ptr<const FileMapping>(new FileMapping(std::move(fd), std::move(map)));
}

void FileMapping::will_read(const uint8_t* p, uint64_t n) const {
  // A range within a few pages gains nothing over the faults themselves,
  // and many small tensors would each pay for the system call.
  if (n < kReadAheadMinBytes) return;
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  uintptr_t at = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(p) + n;
  // The kernel reads at most its read-ahead window per call, so a long
  // range is advised piece by piece.
  while (at < end) {
    const uintptr_t piece = std::min<uintptr_t>(end - at, kReadAheadPieceBytes);
    ::madvise(reinterpret_cast<void*>(at), piece, MADV_WILLNEED);
    at += piece;
  }
}

bool FileMapping::cached(const uint8_t* p, uint64_t n) const {
  if (n == 0) return true;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(p) + n;
  std::vector<unsigned char> resident((end - begin + page - 1) / page);
  if (::mincore(reinterpret_cast<void*>(begin), end - begin, resident.data()) != 0) return false;
  size_t missing = 0;
  for (unsigned char r : resident) missing += (r & 1) == 0;
  return missing <= resident.size() / 16;
}

void FileMapping::will_scan(const uint8_t* p, uint64_t n) const {
  if (n < kReadAheadMinBytes) return;
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t at = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
  ::madvise(reinterpret_cast<void*>(at), reinterpret_cast<uintptr_t>(p) + n - at, MADV_NORMAL);
}

Status FileMapping::copy_out(const uint8_t* p, uint64_t n, uint8_t* out) const {
  uint64_t offset = static_cast<uint64_t>(p - data());
  while (n > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, kMaxReadBytes));
    const ssize_t got = ::pread(fd_.get(), out, want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return QsError::io_errno(errno);
    // The end of the file inside the range: it shrank since it was mapped.
    if (got == 0) return QsError::io_errno(EIO);
    out += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<uint64_t>(got);
  }
  return Status::success();
}

Status verify_footer(const uint8_t* file, uint64_t data_start, uint64_t blob_length) {
  // Header text, padding and stored blob are contiguous, so one update covers
  // them; the prefix is deliberately outside the digest.
  const uint64_t end = data_start + blob_length;
  Sha256 sha;
  sha.update(file + kPrefixSize, end - kPrefixSize);
  const Digest digest = sha.finish();
  if (std::memcmp(digest.data(), file + end, kFooterSize) != 0) return QsError::checksum_mismatch();
  return Status::success();
}

void OwnedBytes::resize(size_t n) {
  // realloc moves large blocks by remapping pages, not by copying them.
  void* p = std::realloc(bytes_.get(), n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  static_cast<void>(bytes_.release());
  bytes_.reset(static_cast<uint8_t*>(p));
  size_ = n;
}

namespace {

// The frame loop of both decoders. Decodes every frame of the stored bytes
// into `o`; `room(o)` is called when `o` is full and the decoder needs more
// space, and grows or empties it. Fails once `o` holds more than `limit`
// bytes. `exact`: `o` is the first frame's stated size, which needs no room
// beyond it.
template <class Room>
Status decode_frames(const uint8_t* stored, uint64_t size, ZSTD_outBuffer& o, bool exact,
                     uint64_t limit, Room room) {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) throw std::bad_alloc();
  // The whole stored blob is mapped, so it goes in as one input; a frame
  // that is wholly present and fits the output is then decoded in one pass.
  ZSTD_inBuffer in{stored, static_cast<size_t>(size), 0};
  // True once a frame has been decoded and flushed completely; the stored
  // bytes must end exactly there. No frame at all (empty input) is incomplete.
  bool frame_complete = false;
  // A full output may leave decoded bytes inside the decoder, so it is
  // called again even when the input is used up.
  bool output_pending = false;
  while (in.pos < in.size || output_pending) {
    if (frame_complete) {
      // More input after a finished frame: it starts the next frame.
      ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_only);
      frame_complete = false;
      exact = false;
    }
    if (o.pos == o.size && (!exact || output_pending)) room(o);
    const size_t ret = ZSTD_decompressStream(dctx.get(), &o, &in);
    if (ZSTD_isError(ret)) return decompression_failed(ZSTD_getErrorName(ret));
    if (o.pos > limit) return QsError::malformed(detail::zstd_blob_exceeds(limit));
    frame_complete = (ret == 0);
    output_pending = !frame_complete && o.pos == o.size;
  }
  if (!frame_complete) return decompression_failed("incomplete frame");
  return Status::success();
}

}  // namespace

Result<OwnedBytes> decompress_blob(const uint8_t* stored, uint64_t size, uint64_t limit) {
  // One byte past the limit is room enough to see that it is passed.
  const uint64_t cap = limit == kNoBlobLimit ? limit : limit + 1;
  OwnedBytes out;
  // A stated size beyond what the stored bytes could expand to (every block
  // at least 3 bytes, at most 128 KiB of output) is a damaged frame: leave
  // it to the decoder to refuse rather than allocating for it.
  const unsigned long long stated = ZSTD_getFrameContentSize(stored, size);
  const bool sized = stated < ZSTD_CONTENTSIZE_ERROR &&
                     stated <= (size / 3 + 1) * static_cast<uint64_t>(ZSTD_BLOCKSIZE_MAX);
  if (sized) out.resize(static_cast<size_t>(std::min<uint64_t>(stated, cap)));
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  QS_TRY(decode_frames(stored, size, o, sized && stated <= limit, limit, [&](ZSTD_outBuffer& full) {
    out.resize(static_cast<size_t>(
        std::min<uint64_t>(std::max<uint64_t>(out.size() * 2, kFirstOutputBytes), cap)));
    full = ZSTD_outBuffer{out.data(), out.size(), full.pos};
  }));
  if (o.pos != out.size()) out.resize(o.pos);
  return out;
}

uint64_t blob_limit(const TensorTable& tensors) {
  const uint64_t end = largest_end(tensors);
  return end > kNoBlobLimit - kBlobTrailingBytes ? kNoBlobLimit : end + kBlobTrailingBytes;
}

Status check_blob_frames(const uint8_t* stored, uint64_t size) {
  const auto scratch = std::make_unique_for_overwrite<uint8_t[]>(ZSTD_BLOCKSIZE_MAX);
  ZSTD_outBuffer o{scratch.get(), ZSTD_BLOCKSIZE_MAX, 0};
  return decode_frames(stored, size, o, false, kNoBlobLimit, [](ZSTD_outBuffer& full) {
    full.pos = 0;
  });
}

Result<Header> read_compressed(std::string_view header_text, const uint8_t* stored,
                               uint64_t size, OwnedBytes* blob) {
  Result<Header> parsed = read_header_text(header_text);
  if (!parsed.ok()) {
    // Nothing bounds the blob: its stream is still checked first, as its
    // fault is the one reported, but in constant memory.
    QS_TRY(check_blob_frames(stored, size));
    return parsed;
  }
  QS_ASSIGN_OR_RETURN(*blob, decompress_blob(stored, size, blob_limit(parsed->tensors)));
  QS_TRY(validate_header(*parsed, blob->size()));
  return parsed;
}

Result<Header> parse_file_header(const uint8_t* file, const Regions& regions,
                                 uint64_t blob_length) {
  const std::string_view text(reinterpret_cast<const char*>(file) + kPrefixSize,
                              regions.header_length);
  return parse_header(text, blob_length);
}

namespace {

// The whole file at `path`, mapped read-only; an empty one (which cannot be
// mapped) is refused unread with the region checks' own fault.
Result<std::shared_ptr<const FileMapping>> map_path(std::string_view path) {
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
  if (size == 0) return check_regions(nullptr, 0).error();
  return FileMapping::map(std::move(fd), size);
}

// A mapped safetensors file: its header read in place, its tensors read
// from the mapping like an uncompressed file's.
Result<OpenFile> read_safetensors_mapping(const std::shared_ptr<const FileMapping>& mapping) {
  const uint64_t size = mapping->size();
  const uint8_t* bytes = mapping->data();
  QS_ASSIGN_OR_RETURN(const Regions regions, check_safetensors_regions(bytes, size));
  mapping->will_scan(bytes + kSafetensorsLengthSize, regions.header_length);
  const std::string_view text(reinterpret_cast<const char*>(bytes) + kSafetensorsLengthSize,
                              regions.header_length);
  OpenFile file;
  QS_ASSIGN_OR_RETURN(file.header, parse_safetensors_header(text, regions.blob_length));
  file.blob = std::make_shared<const BlobStorage>(mapping);
  file.data_offset = regions.data_start;
  file.file_size = size;
  file.regions = regions;
  return file;
}

}  // namespace

Result<OpenFile> open_file(std::string_view path, bool verify) {
  QS_ASSIGN_OR_RETURN(const std::shared_ptr<const FileMapping> mapping, map_path(path));
  return mapping->guarded([&] { return read_mapping(mapping, verify); });
}

Result<OpenFile> open_any_file(std::string_view path, bool verify) {
  QS_ASSIGN_OR_RETURN(const std::shared_ptr<const FileMapping> mapping, map_path(path));
  return mapping->guarded([&]() -> Result<OpenFile> {
    if (!has_safetensors_layout(mapping->data(), static_cast<size_t>(mapping->size()))) {
      return read_mapping(mapping, verify);
    }
    if (verify) return QsError::malformed(detail::no_digest_to_verify());
    return read_safetensors_mapping(mapping);
  });
}

Result<OpenFile> read_mapping(const std::shared_ptr<const FileMapping>& mapping, bool verify) {
  const uint64_t size = mapping->size();
  const uint8_t* bytes = mapping->data();
  QS_ASSIGN_OR_RETURN(const Regions regions, check_regions(bytes, size));

  // The footer covers the stored bytes, so it is checked before they are
  // decompressed or parsed.
  if (verify && regions.has_checksum()) {
    mapping->will_read(bytes, size);
    QS_TRY(verify_footer(bytes, regions.data_start, regions.blob_length));
  }

  std::shared_ptr<const BlobStorage> storage;
  uint64_t data_offset;
  Header header;
  mapping->will_scan(bytes + kPrefixSize, regions.header_length);
  if (regions.is_compressed()) {
    mapping->will_read(bytes + regions.data_start, regions.blob_length);
    OwnedBytes blob;
    const std::string_view text(reinterpret_cast<const char*>(bytes) + kPrefixSize,
                                regions.header_length);
    QS_ASSIGN_OR_RETURN(header, read_compressed(text, bytes + regions.data_start,
                                                regions.blob_length, &blob));
    storage = std::make_shared<const BlobStorage>(std::move(blob));
    data_offset = 0;
  } else {
    QS_ASSIGN_OR_RETURN(header, parse_file_header(bytes, regions, regions.blob_length));
    storage = std::make_shared<const BlobStorage>(mapping);
    data_offset = regions.data_start;
  }

  OpenFile file;
  file.header = std::move(header);
  file.blob = std::move(storage);
  file.data_offset = data_offset;
  file.has_checksum = regions.has_checksum();
  file.is_compressed = regions.is_compressed();
  file.file_size = size;
  file.regions = regions;
  // Dropping `mapping` here releases a compressed file's mapping and
  // descriptor; an uncompressed file's storage keeps them.
  return file;
}

}  // namespace qs
