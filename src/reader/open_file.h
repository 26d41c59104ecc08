// Opening a container file into an immutable OpenFile, and the queries on it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bus_guard.h"
#include "base/unique_fd.h"
#include "base/unique_mapping.h"
#include "format/error.h"
#include "format/header.h"
#include "format/layout.h"

namespace qs {

// One read-only private mapping of a whole file plus the descriptor it was
// made from. Unmaps, then closes, exactly once when the last holder goes.
class FileMapping {
 public:
  // Maps all `size` bytes (size > 0) of the file behind `fd`, which the
  // mapping then owns. Errors: Io.
  static Result<std::shared_ptr<const FileMapping>> map(UniqueFd fd, uint64_t size);

  const uint8_t* data() const { return static_cast<const uint8_t*>(map_.get()); }
  uint64_t size() const { return map_.size(); }
  // The mapped file, for copies the kernel makes without the mapping.
  int fd() const { return fd_.get(); }
  // The file's length now. Another program may have truncated it in place.
  uint64_t current_size() const;

  // Runs `read` (returning a Status or a Result) with this thread's reads of
  // the mapping guarded against the file shrinking under them. Once that has
  // happened the read, and every later one, fails with Io EIO.
  template <class F>
  auto guarded(F&& read) const -> decltype(read()) {
    BusGuard guard(map_.get(), map_.size(), &lost_pages_);
    auto outcome = read();
    if (!outcome.ok() || lost_pages_.load()) {
      // A system call handed a vanished page fails with EFAULT instead of
      // raising the signal: the same loss.
      if (!outcome.ok() && outcome.error().os_errno() == EFAULT) {
        lost_pages_.store(true);
      }
      QS_TRY(intact());
    }
    return outcome;
  }
  // Starts reading [p, p + n) into the page cache ahead of a read of the
  // whole range, which the mapping's random-access advice would otherwise
  // fault in page by page. Advice only: a refusal changes nothing.
  void will_read(const uint8_t* p, uint64_t n) const;
  // Whether the page cache holds all but a few pages of [p, p + n), so that
  // reading them is copying memory rather than waiting for the disk. Errs
  // towards false.
  bool cached(const uint8_t* p, uint64_t n) const;
  // Undoes the random-access advice for [p, p + n), read front to back in
  // full: each fault then maps the neighbouring cached pages too, instead
  // of one page per fault. Advice only.
  void will_scan(const uint8_t* p, uint64_t n) const;
  // Copies [p, p + n) of the mapping to `out` by reading the file: the
  // kernel reads ahead in large requests and no mapped page is faulted in.
  // Errors: Io (EIO when the file no longer holds the whole range).
  Status copy_out(const uint8_t* p, uint64_t n, uint8_t* out) const;
  // Io EIO once a guarded read lost pages or the file is shorter than mapped.
  Status intact() const {
    if (lost_pages_.load() || current_size() < size()) return QsError::io_errno(EIO);
    return Status::success();
  }

 private:
  FileMapping(UniqueFd fd, UniqueMapping map)
      : fd_(std::move(fd)), map_(std::move(map)) {}

  UniqueFd fd_;
  UniqueMapping map_;
  mutable std::atomic<bool> lost_pages_{false};
};

// Heap bytes that are never zero-filled: the decoder writes every byte
// before anything reads it. Resizing keeps the bytes that remain in range.
class OwnedBytes {
 public:
  OwnedBytes() = default;
  uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  // Errors: std::bad_alloc.
  void resize(size_t n);

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> bytes_;
  size_t size_ = 0;
};

// Where the tensor bytes live: the mapping (uncompressed files) or an owned
// decompressed buffer (compressed files). Never changes once built.
class BlobStorage {
 public:
  explicit BlobStorage(std::shared_ptr<const FileMapping> mapping)
      : mapping_(std::move(mapping)), data_(mapping_->data()), size_(mapping_->size()) {}
  explicit BlobStorage(OwnedBytes owned)
      : owned_(std::move(owned)), data_(owned_.data()), size_(owned_.size()) {}

  bool is_mapped() const { return mapping_ != nullptr; }
  // The mapped file's descriptor, or -1 for an owned buffer.
  int fd() const { return mapping_ ? mapping_->fd() : -1; }
  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }
  // The prefix of the storage bytes that the file still holds right now.
  uint64_t readable_size() const {
    return mapping_ ? std::min(size_, mapping_->current_size()) : size_;
  }
  // Every read of a mapped storage's bytes goes through here (see
  // FileMapping::guarded); an owned buffer cannot shrink.
  template <class F>
  auto guarded(F&& read) const -> decltype(read()) {
    return mapping_ ? mapping_->guarded(std::forward<F>(read)) : read();
  }
  Status intact() const { return mapping_ ? mapping_->intact() : Status::success(); }
  void will_read(const uint8_t* p, uint64_t n) const {
    if (mapping_) mapping_->will_read(p, n);
  }
  // An owned buffer is memory; see FileMapping::cached.
  bool cached(const uint8_t* p, uint64_t n) const { return !mapping_ || mapping_->cached(p, n); }
  Status copy_out(const uint8_t* p, uint64_t n, uint8_t* out) const {
    if (mapping_) return mapping_->copy_out(p, n, out);
    if (n != 0) std::memcpy(out, p, n);
    return Status::success();
  }

 private:
  std::shared_ptr<const FileMapping> mapping_;
  OwnedBytes owned_;
  const uint8_t* data_;
  uint64_t size_;
};

struct OpenFile {
  Header header;
  std::shared_ptr<const BlobStorage> blob;
  uint64_t data_offset = 0;  // blob byte 0 within the storage bytes
  bool has_checksum = false;
  bool is_compressed = false;
  uint64_t file_size = 0;  // as it was when opened
  Regions regions;         // where the file's regions lay when opened
};

// A read-only view of bytes inside a BlobStorage.
struct ByteView {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
};

// Opens, checks, optionally verifies, decompresses and parses `path`.
// Errors: Io, MalformedHeader, BadMagic, UnsupportedVersion, UnknownFlags,
// ReservedFeature, ChecksumMismatch, InvalidOffsets.
Result<OpenFile> open_file(std::string_view path, bool verify);

// open_file, or for a file with a safetensors file's layout (see
// safetensors.h) that file read as it is: its header as our record, its
// tensors from the mapping. Such a file has no digest, so `verify` on it is
// refused. Errors: those of open_file and of parse_safetensors_header.
Result<OpenFile> open_any_file(std::string_view path, bool verify);

// The header of a file whose regions passed check_regions, read from the
// file's first regions.data_start bytes at `file` and validated with its
// offsets bounded by blob_length: the stored blob's length, or for a
// compressed file the decompressed one's. This is opening's own parse, for
// callers that fetched those bytes some other way. Errors: MalformedHeader,
// InvalidOffsets.
Result<Header> parse_file_header(const uint8_t* file, const Regions& regions,
                                 uint64_t blob_length);

// SHA-256 over file bytes [24, data_start + blob_length) compared with the 32
// bytes that follow. Errors: ChecksumMismatch.
Status verify_footer(const uint8_t* file, uint64_t data_start, uint64_t blob_length);

// All frames of a zstd stream, joined, at most `limit` bytes of them. A
// first frame that states its size is decoded straight into a buffer of
// exactly that size; otherwise the buffer grows geometrically, never past
// limit + 1 bytes: decoding stops at the first byte beyond the limit, so a
// small stream cannot claim more memory than its caller allows. Errors:
// MalformedHeader "zstd decompression failed: {reason}", and the
// zstd_blob_exceeds detail past the limit.
inline constexpr uint64_t kNoBlobLimit = ~uint64_t{0};
Result<OwnedBytes> decompress_blob(const uint8_t* stored, uint64_t size,
                                   uint64_t limit = kNoBlobLimit);

// What a compressed blob may hold past its header's largest end offset. The
// format allows trailing bytes that belong to no tensor, so a blob is not
// refused for a few, but a stream is cut off that far past what the
// tensors need.
inline constexpr uint64_t kBlobTrailingBytes = 1 << 20;
// The most a compressed blob may decompress to under a header with these
// tensors.
uint64_t blob_limit(const TensorTable& tensors);

// Decodes every frame as decompress_blob does but keeps none of the output,
// in the decoder's window and one small buffer: what a stream that cannot
// be bounded is checked with. Errors: those of decompress_blob but the limit.
Status check_blob_frames(const uint8_t* stored, uint64_t size);

// A compressed file's blob, decompressed no further than blob_limit() of
// its header, and its header validated against it, in opening's
// order: a fault of the stream first, then the header's. `header_text` is
// the file's header text, `stored` its stored blob. Errors: those of
// decompress_blob and parse_header.
Result<Header> read_compressed(std::string_view header_text, const uint8_t* stored,
                               uint64_t size, OwnedBytes* blob);

// --- queries; none changes the OpenFile ---------------------------------------

struct FoundTensor {
  size_t position;
  const TensorTable::Entry* entry;
};
// Errors: TensorNotFound.
Result<FoundTensor> find_tensor(const OpenFile& file, std::string_view name);
// A view of the tensor's bytes, valid while file.blob lives; read it only
// through file.blob->guarded. Errors: TensorNotFound, InvalidOffsets, Io EIO
// when the file has shrunk below the tensor's end.
Result<ByteView> tensor_bytes(const OpenFile& file, std::string_view name);
// The bytes of an entry already found.
Result<ByteView> entry_bytes(const OpenFile& file, const TensorTable::Entry& entry);
// Copies `view` (of file's storage) to `out`. Errors: Io EIO when the file
// shrinks under the copy.
Status copy_bytes(const OpenFile& file, ByteView view, uint8_t* out);
// One copy of copy_views: `view` (of a file's storage) to `out`.
struct CopyJob {
  ByteView view;
  uint8_t* out = nullptr;
};
// Every job's copy, as copy_bytes makes it; a large total the page cache
// holds (or an owned buffer) is shared among several threads in pieces, so
// that faulting in the fresh destination pages and copying run on every
// core. Errors: those of copy_bytes, the
// first failing job's in the order given.
Status copy_views(const OpenFile& file, const std::vector<CopyJob>& jobs);
std::vector<std::string> tensor_names(const OpenFile& file);

enum class VerifyOutcome { Verified, NoFooter };
// Errors: MalformedHeader (compressed file with a footer), ChecksumMismatch,
// Io EIO when the file has shrunk.
Result<VerifyOutcome> verify_open(const OpenFile& file);

}  // namespace qs
