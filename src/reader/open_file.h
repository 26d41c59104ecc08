// Opening a container file into an immutable OpenFile, and the queries on it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bus_guard.h"
#include "format/error.h"
#include "format/header.h"
#include "format/layout.h"

namespace qs {

// One read-only private mapping of a whole file plus the descriptor it was
// made from. Unmaps, then closes, exactly once when the last holder goes.
class FileMapping {
 public:
  FileMapping(void* address, uint64_t length, int fd) : address_(address), length_(length), fd_(fd) {}
  ~FileMapping();
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  const uint8_t* data() const { return static_cast<const uint8_t*>(address_); }
  uint64_t size() const { return length_; }
  // The file's length now. Another program may have truncated it in place.
  uint64_t current_size() const;

  // Runs `read` (returning a Status or a Result) with this thread's reads of
  // the mapping guarded against the file shrinking under them. Once that has
  // happened the read, and every later one, fails with Io EIO.
  template <class F>
  auto guarded(F&& read) const -> decltype(read()) {
    BusGuard guard(address_, length_, &lost_pages_);
    auto outcome = read();
    // A system call handed a vanished page fails (EFAULT) without a signal;
    // that failure too is the shrinking's.
    if (!outcome.ok() || lost_pages_.load()) QS_TRY(intact());
    return outcome;
  }
  // Io EIO once a guarded read lost pages or the file is shorter than mapped.
  Status intact() const {
    if (lost_pages_.load() || current_size() < length_) return QsError::io_errno(EIO);
    return Status::success();
  }

 private:
  void* address_;
  uint64_t length_;
  int fd_;
  mutable std::atomic<bool> lost_pages_{false};
};

// Where the tensor bytes live: the mapping (uncompressed files) or an owned
// decompressed buffer (compressed files). Never changes once built.
class BlobStorage {
 public:
  explicit BlobStorage(std::shared_ptr<const FileMapping> mapping)
      : mapping_(std::move(mapping)), data_(mapping_->data()), size_(mapping_->size()) {}
  explicit BlobStorage(std::vector<uint8_t> owned)
      : owned_(std::move(owned)), data_(owned_.data()), size_(owned_.size()) {}

  bool is_mapped() const { return mapping_ != nullptr; }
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

 private:
  std::shared_ptr<const FileMapping> mapping_;
  std::vector<uint8_t> owned_;
  const uint8_t* data_;
  uint64_t size_;
};

struct OpenFile {
  Header header;
  std::shared_ptr<const BlobStorage> blob;
  uint64_t data_offset = 0;  // blob byte 0 within the storage bytes
  bool has_checksum = false;
  bool is_compressed = false;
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

// SHA-256 over file bytes [24, data_start + blob_length) compared with the 32
// bytes that follow. Errors: ChecksumMismatch.
Status verify_footer(const uint8_t* file, uint64_t header_length, uint64_t data_start,
                     uint64_t blob_length);

// All frames of a zstd stream, joined. Errors: MalformedHeader
// "zstd decompression failed: {reason}".
Result<std::vector<uint8_t>> decompress_blob(const uint8_t* stored, uint64_t size);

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
std::vector<std::string> tensor_names(const OpenFile& file);

enum class VerifyOutcome { Verified, NoFooter };
// Errors: MalformedHeader (compressed file with a footer), ChecksumMismatch,
// Io EIO when the file has shrunk.
Result<VerifyOutcome> verify_open(const OpenFile& file);

}  // namespace qs
