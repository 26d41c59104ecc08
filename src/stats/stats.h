// Summary statistics of one tensor, decoded straight from its bytes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "format/dtype.h"
#include "format/error.h"
#include "reader/open_file.h"

namespace qs {

struct TensorStats {
  std::vector<uint64_t> shape;
  uint64_t nbytes = 0;
  uint64_t count = 0;
  double min = 0;
  double max = 0;
  double mean = 0;
  double stddev = 0;
  uint64_t nnz = 0;
  DType dtype = DType::BOOL;
};

// A tensor's record and bytes, once their length matches its shape.
struct TensorValues {
  const TensorInfo* info;  // valid while the file lives
  ByteView bytes;          // read only through file.blob->guarded
};
// Errors: TensorNotFound, InvalidOffsets, MalformedHeader (size mismatch).
Result<TensorValues> tensor_values(const OpenFile& file, std::string_view name);

// Errors: TensorNotFound, InvalidOffsets, MalformedHeader (size mismatch).
Result<TensorStats> tensor_stats(const OpenFile& file, std::string_view name);

// The single pass over raw bytes; `bytes.size` must equal the shape's byte
// count (checked by tensor_stats).
TensorStats compute_stats(DType dtype, const std::vector<uint64_t>& shape, ByteView bytes);

}  // namespace qs
