#include "stats/stats.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

// The sums must come out exactly as a naive element-by-element loop would
// produce them, so a fused multiply-add in `sumsq += w * w` or in the complex
// magnitude would change results. GCC in ISO mode (-std=c++20, no extensions)
// never contracts; Clang does unless told not to.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

#include "stats/decode.h"

namespace qs {
namespace {

using namespace elem;

// Elements per block: one block is summed while the next is decoded, and both
// (8 KiB of doubles) stay in L1.
constexpr size_t kBlock = 512;
static_assert(kBlock % 4 == 0);
// Bytes ahead of the decoder to request: the decoder runs at the pace of the
// additions, slowly enough that the hardware prefetcher alone leaves it
// waiting on memory.
constexpr size_t kPrefetchAhead = 2048;

// Minimum, maximum and non-zero count of one pair of lanes.
struct Lanes {
  V2d mn = {kInf, kInf};
  V2d mx = {-kInf, -kInf};
  V2l nnz = {0, 0};
};

// Takes two decoded values into the lane state and returns them with skipped
// ones replaced by +0.0. Adding +0.0 leaves the sums unchanged: they start at
// +0.0 and a round-to-nearest sum is -0.0 only when both terms are, so neither
// sum can ever be -0.0. `absent` marks lanes that hold no element.
template <bool MaySkip>
V2d take2(const V2d& v, const V2l& absent, Lanes& lanes) {
  V2l drop = absent;
  if constexpr (MaySkip) {
    const V2d abs = bit_cast_vec<V2d>(bit_cast_vec<V2l>(v) & INT64_MAX);
    drop |= ~(abs < kInf);  // NaN fails the comparison too
  }
  const V2d w = bit_cast_vec<V2d>(bit_cast_vec<V2l>(v) & ~drop);
  // Dropped lanes become NaN, which loses every comparison. Strict
  // comparisons: within a lane the first of equal values stays.
  const V2d t = bit_cast_vec<V2d>(bit_cast_vec<V2l>(v) | drop);
  lanes.mn = t < lanes.mn ? t : lanes.mn;
  lanes.mx = t > lanes.mx ? t : lanes.mx;
  lanes.nnz -= (w != 0.0);
  return w;
}

// Sum and sum of squares: two chains of dependent additions, in storage
// order. The compiler may not reassociate them.
struct Sums {
  double sum = 0.0;
  double sumsq = 0.0;
  void add(const double* w, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      sum += w[i];
      sumsq += w[i] * w[i];
    }
  }
};

// Decodes four elements at a time into w, skipped ones as +0.0, and takes
// them into the lane state.
template <DType T>
struct Decoder {
  static constexpr V2l kNone = {0, 0};
  Elem<T> elem;
  Lanes even, odd;  // elements 4k, 4k+1 and 4k+2, 4k+3

  void four(const uint8_t* p, double* w, const V2l& absent_a = kNone,
            const V2l& absent_b = kNone) {
    V2d a, b;
    elem.load4(p, a, b);
    a = take2<Elem<T>::kMaySkip>(a, absent_a, even);
    b = take2<Elem<T>::kMaySkip>(b, absent_b, odd);
    std::memcpy(w, &a, sizeof a);
    std::memcpy(w + 2, &b, sizeof b);
  }
};

struct Acc {
  Lanes even, odd;
  Sums sums;
};

// The additions are a latency-bound chain, so each block is summed while the
// next one is decoded in the same loop: the decoding (and its memory traffic)
// runs in the shadow of the additions instead of after them.
template <DType T>
Acc accumulate(const uint8_t* p, uint64_t n) {
  constexpr uint64_t size = dtype_size(T);
  Decoder<T> dec;
  Sums sums;
  alignas(16) double bufs[2][kBlock];
  double* ready = bufs[0];
  double* next = bufs[1];

  const uint64_t body = n & ~uint64_t{3};
  size_t ready_len = static_cast<size_t>(body < kBlock ? body : kBlock);
  for (size_t i = 0; i < ready_len; i += 4) dec.four(p + i * size, ready + i);
  uint64_t decoded = ready_len;
  while (ready_len > 0) {
    const uint64_t left = body - decoded;
    const size_t next_len = static_cast<size_t>(left < kBlock ? left : kBlock);
    const uint8_t* src = p + decoded * size;
    size_t i = 0;
    for (; i < next_len; i += 4) {
      __builtin_prefetch(src + i * size + kPrefetchAhead);
      dec.four(src + i * size, next + i);
      sums.add(ready + i, 4);
    }
    sums.add(ready + i, ready_len - i);
    decoded += next_len;
    std::swap(ready, next);
    ready_len = next_len;
  }

  const uint64_t rest = n - body;
  if (rest > 0) {
    // Fewer than four left: decode them from a zero-padded copy, with the
    // padding lanes masked out.
    alignas(16) uint8_t tail[4 * size] = {};
    std::memcpy(tail, p + body * size, rest * size);
    const V2l absent_a = {0, rest > 1 ? 0 : -1};
    const V2l absent_b = {rest > 2 ? 0 : -1, -1};
    double w[4];
    dec.four(tail, w, absent_a, absent_b);
    sums.add(w, rest);
  }
  return Acc{dec.even, dec.odd, sums};
}

// Sign of the first element in storage order that takes part and equals
// zero. Only called when such an element exists.
template <DType T>
bool first_zero_is_negative(const uint8_t* p, uint64_t n) {
  constexpr uint64_t size = dtype_size(T);
  const Elem<T> elem;
  alignas(16) uint8_t tail[4 * size] = {};
  for (uint64_t i = 0; i < n; i += 4) {
    const uint8_t* src = p + i * size;
    if (n - i < 4) {
      std::memcpy(tail, src, (n - i) * size);
      src = tail;
    }
    V2d a, b;
    elem.load4(src, a, b);
    const double v[4] = {a[0], a[1], b[0], b[1]};
    for (uint64_t k = 0; k < 4 && i + k < n; ++k) {
      if (v[k] == 0.0) return std::signbit(v[k]);
    }
  }
  return false;
}

// Folds four lanes of a minimum (Less) or maximum (Greater) into one value.
// Equal values in different lanes are bit-identical unless they are zeros of
// opposite sign; only then does storage order have to be consulted.
template <DType T, class Better>
double fold_extreme(const V2d& a, const V2d& b, const uint8_t* p, uint64_t n, Better better) {
  const double lanes[4] = {a[0], a[1], b[0], b[1]};
  double best = lanes[0];
  for (int i = 1; i < 4; ++i) {
    if (better(lanes[i], best)) best = lanes[i];
  }
  if (best != 0.0) return best;
  bool seen_pos = false;
  bool seen_neg = false;
  for (double lane : lanes) {
    if (lane == 0.0) (std::signbit(lane) ? seen_neg : seen_pos) = true;
  }
  if (seen_pos && seen_neg) return first_zero_is_negative<T>(p, n) ? -0.0 : 0.0;
  return best;
}

template <DType T>
TensorStats run(const std::vector<uint64_t>& shape, ByteView bytes) {
  TensorStats s;
  s.dtype = T;
  s.shape = shape;
  s.nbytes = bytes.size;
  s.count = element_count(shape);
  // The caller guarantees bytes.size == count * size; derive the element
  // count from the bytes so the walk can never leave the range.
  const uint64_t n = bytes.size / dtype_size(T);
  const Acc acc = accumulate<T>(bytes.data, n);

  double mn = fold_extreme<T>(acc.even.mn, acc.odd.mn, bytes.data, n,
                              [](double a, double b) { return a < b; });
  double mx = fold_extreme<T>(acc.even.mx, acc.odd.mx, bytes.data, n,
                              [](double a, double b) { return a > b; });
  const V2l nnz = acc.even.nnz + acc.odd.nnz;
  s.nnz = static_cast<uint64_t>(nnz[0] + nnz[1]);

  double mean = 0.0;
  double variance = 0.0;
  if (s.count != 0) {
    const double count = static_cast<double>(s.count);
    mean = acc.sums.sum / count;
    variance = acc.sums.sumsq / count - mean * mean;
  }
  s.mean = mean;
  s.stddev = variance >= 0.0 ? std::sqrt(variance) : 0.0;  // NaN fails the test too

  if constexpr (T == DType::BOOL) {
    // Values are only ever 0.0 and 1.0; an empty tensor reports 0.0 for both.
    if (n == 0) mn = mx = 0.0;
  } else {
    if (!std::isfinite(mn) && !std::isfinite(mx)) {
      mn = std::numeric_limits<double>::quiet_NaN();
      mx = mn;
    }
  }
  s.min = mn;
  s.max = mx;
  return s;
}

using Runner = TensorStats (*)(const std::vector<uint64_t>&, ByteView);

// One run<T> per DType, in enumerator order; a DType without an Elem<>
// decoder stops the build here.
template <size_t... I>
constexpr std::array<Runner, sizeof...(I)> make_runners(std::index_sequence<I...>) {
  return {&run<static_cast<DType>(I)>...};
}
constexpr auto kRunners = make_runners(std::make_index_sequence<kDTypeCount>{});
}  // namespace

TensorStats compute_stats(DType dtype, const std::vector<uint64_t>& shape, ByteView bytes) {
  return kRunners[static_cast<size_t>(dtype)](shape, bytes);
}

Result<TensorValues> tensor_values(const OpenFile& file, std::string_view name) {
  QS_ASSIGN_OR_RETURN(const FoundTensor found, find_tensor(file, name));
  QS_ASSIGN_OR_RETURN(const ByteView bytes, entry_bytes(file, *found.entry));
  const TensorInfo& info = found.entry->info;
  const uint64_t expected = element_count(info.shape) * dtype_size(info.dtype);
  if (bytes.size != expected) {
    return QsError::malformed(detail::stats_size_mismatch(bytes.size, expected));
  }
  return TensorValues{&info, bytes};
}

Result<TensorStats> tensor_stats(const OpenFile& file, std::string_view name) {
  QS_ASSIGN_OR_RETURN(const TensorValues values, tensor_values(file, name));
  file.blob->will_read(values.bytes.data, values.bytes.size);
  return file.blob->guarded([&]() -> Result<TensorStats> {
    return compute_stats(values.info->dtype, values.info->shape, values.bytes);
  });
}

}  // namespace qs
