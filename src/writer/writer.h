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

namespace qs {

inline constexpr uint64_t kMaxNameBytes = 4096;
inline constexpr uint64_t kMaxTensorMetadataBytes = 1048576;
inline constexpr int32_t kAppendCompressionLevel = 3;
inline constexpr size_t kWriteBufferBytes = 8192;
inline constexpr size_t kCompressStagingBytes = 32768;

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
  int32_t compress_level = 3;
};

// Sum over entries of key bytes + value bytes + 8.
uint64_t metadata_size(const StringMap& map);

// Checks every tensor, lays them out back to back, validates the header and
// commits the file. Touches no file before every check has passed.
// Errors: MalformedHeader, DuplicateTensor, then those of commit_file.
Status save_tensors(std::string_view path, const std::vector<TensorInput>& tensors,
                    const SaveOptions& options);

// Rewrites the file at `path` with its existing tensors followed by `tensors`,
// keeping its compression and checksum settings. A footer is verified while
// the file is opened. Every existing tensor keeps the bytes of its own stored
// range, whatever the old layout. On failure the file is unchanged.
// Errors: those of open_file, MalformedHeader, DuplicateTensor, then those
// of commit_file.
Status append_tensors(std::string_view path, const std::vector<TensorInput>& tensors,
                      const std::optional<StringMap>& extra_global_metadata);

// Writes "{path}.qs.tmp.{pid}", flushes it to stable storage and renames it
// over `path`, then flushes the directory unless it cannot be read. A
// symbolic link under the temporary name is refused, never followed. A
// failure after the temporary file was created leaves it in place.
// `inputs_intact`, when given, runs once the inputs are read, before the
// rename; its failure abandons the commit.
// Errors: Io; MalformedHeader when the table and inputs disagree or zstd
// fails.
Status commit_file(std::string_view path, std::string_view header_text, const TensorTable& table,
                   const std::vector<TensorInput>& inputs, uint64_t blob_length, bool checksum,
                   bool compress, int32_t level,
                   const std::function<Status()>& inputs_intact = {});

// Shared by save and append; not part of the writer's interface.
namespace internal {
// A header with the fixed fields this writer stamps on every file.
Header new_header();
// The size check: MalformedHeader when the shape's byte count overflows 64
// bits or differs from the data length.
Status check_data_size(const TensorInput& tensor);
// Appends `tensor` to `table` at [offset, offset + size); returns the end.
uint64_t place_tensor(TensorTable& table, const TensorInput& tensor, uint64_t offset);
}  // namespace internal

}  // namespace qs
