// Saving and appending: checks, layout, header, and the atomic commit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/dtype.h"
#include "format/error.h"
#include "format/header.h"
#include "writer/sink.h"

namespace qs {

// The zstd level of save_file's default and of every append.
inline constexpr int32_t kDefaultCompressionLevel = 3;
// Writes below this size collect in one buffer; larger ones go straight
// from the caller's memory to the file.
inline constexpr size_t kWriteBufferBytes = 262144;
// Large writes go out in chunks of this size so that each is hashed while
// it is still in cache.
inline constexpr size_t kWriteChunkBytes = 1048576;
inline constexpr size_t kCompressStagingBytes = 1048576;
// Blobs from this size up are compressed by zstd's worker threads, at most
// this many, in jobs of this size (fewer, larger jobs hold more memory),
// at levels up to this one (from level 7 on a context's tables pass 4 MiB).
inline constexpr uint64_t kCompressWorkersMinBytes = 8 << 20;
inline constexpr unsigned kMaxCompressWorkers = 4;
inline constexpr int kCompressJobBytes = 4 << 20;
inline constexpr int32_t kCompressWorkersMaxLevel = 6;
// Write-back of the file is started after every this many bytes.
inline constexpr uint64_t kWritebackBytes = 8 << 20;

// One tensor handed to the writer. Owns name, shape and metadata; borrows the
// data bytes, which the caller keeps alive and unchanged for the whole call.
struct TensorInput {
  std::string name;
  DType dtype = DType::BOOL;
  std::vector<uint64_t> shape;
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  StringMap metadata;
};

struct SaveOptions {
  std::optional<StringMap> global_metadata;
  bool checksum = false;
  bool compress = false;
  int32_t compress_level = kDefaultCompressionLevel;
};

// XXH3-64 digests of a file as it was written. With the file's size they
// cover every byte of a file without a footer: the head, then the pieces,
// which lie back to back in the blob.
struct WriteDigests {
  // The bytes before the blob: prefix, header and padding.
  uint64_t head = 0;
  // Each piece's bytes as given (before compression), in plan order.
  std::vector<uint64_t> pieces;
};

// Sum over entries of key bytes + value bytes + 8.
uint64_t metadata_size(const StringMap& map);

// Checks every tensor, lays them out back to back, validates the header and
// commits the file. Touches no file before every check has passed. When
// `digests` is given it receives the file's (see write_file), its pieces
// being the tensors in the order of `tensors`.
// Errors: MalformedHeader, DuplicateTensor, then those of write_file.
Status save_tensors(std::string_view path, const std::vector<TensorInput>& tensors,
                    const SaveOptions& options, WriteDigests* digests = nullptr);

// Rewrites the file at `path` with its existing tensors followed by `tensors`,
// keeping its compression and checksum settings. A footer is verified while
// the file is opened. Every existing tensor keeps the bytes of its own stored
// range, whatever the old layout. On failure the file is unchanged.
// Errors: those of open_file, MalformedHeader, DuplicateTensor, then those
// of write_file.
Status append_tensors(std::string_view path, const std::vector<TensorInput>& tensors,
                      const std::optional<StringMap>& extra_global_metadata);

// The bytes of one tensor as the writer copies them into the file. When
// `fd` is set they are also the file's bytes at `file_offset`, and the
// kernel may copy them from there without reading them into memory.
struct DataPiece {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  int fd = -1;
  uint64_t file_offset = 0;
};

// Everything a file is written from: the header text, the settings that
// become its flags, and every tensor's bytes in table order. The pieces lie
// back to back in the blob, so the header's offsets must describe exactly
// that layout.
struct WritePlan {
  std::string header_text;
  std::vector<DataPiece> pieces;
  bool checksum = false;
  bool compress = false;
  int32_t compress_level = kDefaultCompressionLevel;
  // When set, runs once every piece was read, before the rename; its
  // failure abandons the file (the pieces may have changed under us).
  std::function<Status()> inputs_intact;

  uint64_t blob_length() const;
};

// Streams `plan` into "{path}.qs.tmp.{pid}" (write_body into a
// DescriptorSink over an AtomicFile) and renames that over `path`. The
// pieces are read while writing, so they must stay alive and unchanged for
// the call. A failure removes the temporary file
// (best effort); one left by a killed writer is removed by the next write
// of the same path. When `digests` is given it receives the head and piece
// digests (see WriteDigests), computed in the pass that writes the bytes
// (and hashes them for the footer); the blob holds the same bytes either way.
// Errors: Io; MalformedHeader when zstd fails.
Status write_file(std::string_view path, const WritePlan& plan,
                  WriteDigests* digests = nullptr);


// The plan save_tensors commits: every one of its checks, nothing written.
// It borrows the tensors' data, which must outlive it.
// Errors: MalformedHeader, DuplicateTensor.
Result<WritePlan> plan_save(const std::vector<TensorInput>& tensors, const SaveOptions& options);

// Streams `plan` into `sink`, front to back in one pass (prefix, header,
// padding, stored blob, footer), then runs the plan's check of its inputs.
// When `digests` is given it receives the head and piece digests (see
// WriteDigests). On failure the sink holds part of the bytes.
// Errors: those of the sink (Io); MalformedHeader when zstd fails; those of
// plan.inputs_intact.
Status write_body(Sink& sink, const WritePlan& plan, WriteDigests* digests = nullptr);

// Streams `plan` into the descriptor `fd` from its current position: the
// bytes write_file would commit, with no temporary file, rename or flush to
// disk, for a file that lives in memory or one read from a pipe as it is
// produced (an upload). `digests` as for write_file. On failure `fd` holds
// part of them.
// Errors: Io; MalformedHeader when zstd fails.
Status write_stream(int fd, const WritePlan& plan, WriteDigests* digests = nullptr);

// Shared by save and append; not part of the writer's interface.
namespace internal {
// A header with the fixed fields this writer stamps on every file.
Header new_header();
// The size check: MalformedHeader when the shape's byte count overflows 64
// bits or differs from the data length.
Status check_data_size(const TensorInput& tensor);
// Appends `tensor` to `table` at [offset, offset + size) and its bytes to
// `plan`; returns the end.
uint64_t place_tensor(TensorTable& table, WritePlan& plan, const TensorInput& tensor,
                      uint64_t offset);
}  // namespace internal

}  // namespace qs
