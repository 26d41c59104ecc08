// Histogram of one tensor's values over given bin edges, decoded straight
// from its bytes in one pass.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "format/dtype.h"
#include "format/error.h"
#include "reader/open_file.h"

namespace qs {

// Bin i holds the finite values v with edges[i] <= v < edges[i + 1], the last
// bin also v == edges.back(): the counts numpy.histogram(values, edges) gives,
// the values compared as doubles. NaN and the infinities are never binned but
// counted apart, as are finite values outside the edges. A complex tensor is
// binned by magnitude, as its statistics are.
struct Histogram {
  std::vector<uint64_t> counts;  // one per bin
  uint64_t below = 0;            // finite, < edges.front()
  uint64_t above = 0;            // finite, > edges.back()
  uint64_t nan = 0;
  uint64_t posinf = 0;
  uint64_t neginf = 0;
  uint64_t zeros = 0;  // values equal to zero (also counted in their bin)
};

// True when `edges` can bound bins: at least two, all finite, none smaller
// than the one before (equal neighbours make an empty bin).
bool valid_edges(std::span<const double> edges);

// Errors: TensorNotFound, InvalidOffsets, MalformedHeader (size mismatch), Io
// EIO when the file shrinks under the read. `edges` must be valid_edges().
Result<Histogram> tensor_histogram(const OpenFile& file, std::string_view name,
                                   std::span<const double> edges);

// The single pass over raw bytes; `bytes.size` must be a whole number of
// elements and `edges` valid_edges().
Histogram compute_histogram(DType dtype, ByteView bytes, std::span<const double> edges);

}  // namespace qs
