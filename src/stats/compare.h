// How far one tensor's values are from another's, element by element, in one
// pass over both tensors' bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "format/dtype.h"
#include "format/error.h"
#include "reader/open_file.h"

namespace qs {

// Sums over the element pairs (a, b) where neither value is NaN or infinite,
// accumulated in double. A complex element counts as its two parts, so
// `dot` is the real part of the sum of conj(a) * b and |b - a| is the
// magnitude of the complex difference.
struct Comparison {
  uint64_t count = 0;    // element pairs
  uint64_t skipped = 0;  // pairs with a NaN or infinite part on either side
  uint64_t changed = 0;  // pairs whose values differ (NaN equal to NaN), skipped ones too
  double diff_sq = 0;    // sum of |b - a|^2
  double a_sq = 0;       // sum of |a|^2
  double b_sq = 0;       // sum of |b|^2
  double dot = 0;        // sum of a * b
  double max_abs_diff = 0;
};

// True when values of the two types can be compared: both complex or both
// not. Types may differ otherwise (F32 against BF16, I64 against F64).
bool comparable(DType a, DType b);

// `a` and `b` hold the same number of elements of comparable types.
Comparison compare_values(DType a_type, ByteView a, DType b_type, ByteView b);

// Tensor `a_name` of `a` against `b_name` of `b`; nullopt when the tensors
// hold different numbers of elements or types that are not comparable.
// Errors: TensorNotFound, InvalidOffsets, MalformedHeader (size mismatch),
// Io EIO when either file shrinks under the read.
Result<std::optional<Comparison>> compare_tensors(const OpenFile& a, std::string_view a_name,
                                                  const OpenFile& b, std::string_view b_name);

}  // namespace qs
