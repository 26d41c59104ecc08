#include "stats/histogram.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "stats/decode.h"
#include "stats/stats.h"

namespace qs {
namespace {

using namespace elem;

using V2i32 = int32_t __attribute__((vector_size(8)));

// Bytes ahead of the decoder to request: without it the pass waits on
// memory (see stats.cc).
constexpr size_t kPrefetchAhead = 2048;

// The bin of a finite value within [edges.front(), edges.back()] by the
// edges alone: the edges among the first `bins` that are not above v, less
// one (with equal neighbouring edges, the last bin that starts at v).
size_t search(std::span<const double> edges, double v) {
  const auto first = edges.begin();
  const auto last = edges.end() - 1;
  return static_cast<size_t>(std::upper_bound(first, last, v) - first) - 1;
}

// A value's bin by arithmetic, for evenly spaced edges.
//
// The position of a value, t(v) = (v - lo) * scale computed in the lanes'
// precision, never decreases as v grows. Let T[i] be the position of the
// smallest lane value not below edge i, and `slack` the largest distance of
// any T[i] from i. A value whose position lies more than `slack` from every
// whole number is in bin k = floor(t): t(v) > T[k] means v is above that
// lane value, so v >= edge k, and t(v) < T[k + 1] means v < edge k + 1. The
// last bin ends at hi inclusive: positions from bins - 1/2 on are pulled back
// to its middle. Values that are not placed (within `slack` of an edge,
// outside the edges, NaN) are left to the caller, which settles them by the
// edges themselves; so every count is the one the comparisons give.
//
// Lanes are double (two to a register, any dtype) or float (four, for the
// dtypes whose values all are floats): the float grid does twice the work
// per instruction.
template <class V, class M, class I>
class Grid {
 public:
  using Lane = std::remove_reference_t<decltype(V{}[0])>;

  explicit Grid(std::span<const double> edges) {
    const size_t bins = edges.size() - 1;
    const Lane lo = not_below(edges.front());
    const Lane hi = not_above(edges.back());
    const Lane scale = static_cast<Lane>(static_cast<double>(bins) / (edges.back() - edges.front()));
    // Every difference v - lo of an in-range value stays finite, and so
    // does every position.
    usable_ = bins < (size_t{1} << 20) && std::isfinite(lo) && std::isfinite(hi) && lo <= hi &&
              std::isfinite(hi - lo) && std::isfinite(scale) && scale > 0 &&
              std::isfinite((hi - lo) * scale);
    double slack = 0;
    for (size_t i = 1; usable_ && i < bins; ++i) {
      const Lane at = (not_below(edges[i]) - lo) * scale;
      slack = std::max(slack, std::fabs(static_cast<double>(at) - static_cast<double>(i)));
    }
    usable_ = usable_ && slack < 0.25;
    const auto fill = [](double x) {
      V v;
      for (size_t k = 0; k < sizeof(V) / sizeof(Lane); ++k) v[k] = static_cast<Lane>(x);
      return v;
    };
    lo_ = fill(lo);
    hi_ = fill(hi);
    scale_ = fill(scale);
    top_ = fill(static_cast<double>(bins) - 0.5);
    low_frac_ = fill(slack);
    high_frac_ = fill(1 - slack);
  }

  bool usable() const { return usable_; }

  // All ones in the lanes placed in `bin`, zero in the others.
  M place(const V& v, I& bin) const {
    const M inside = (v >= lo_) & (v <= hi_);
    V t = (v - lo_) * scale_;
    // Clamped first, so that lanes outside (and NaN) convert as well.
    t = t > Lane(0) ? t : Lane(0);
    t = t < top_ ? t : top_;
    bin = __builtin_convertvector(t, I);
    const V frac = t - __builtin_convertvector(bin, V);
    return inside & (frac > low_frac_) & (frac < high_frac_);
  }

 private:
  // The smallest lane value not below x, and the largest not above it: a
  // lane value v is >= x exactly when v >= not_below(x).
  static Lane not_below(double x) {
    Lane r = static_cast<Lane>(x);
    if (static_cast<double>(r) < x) r = std::nextafter(r, std::numeric_limits<Lane>::infinity());
    return r;
  }
  static Lane not_above(double x) {
    Lane r = static_cast<Lane>(x);
    if (static_cast<double>(r) > x) r = std::nextafter(r, -std::numeric_limits<Lane>::infinity());
    return r;
  }

  bool usable_ = false;
  V lo_{}, hi_{}, scale_{}, top_{}, low_frac_{}, high_frac_{};
};

using GridD = Grid<V2d, V2l, V2i32>;
using GridF = Grid<V4f, V4i, V4i>;

// The counts of one pass. Consecutive elements count into different copies
// of the bins (element k of each four into copy k), so a run of equal
// values, say a spike at zero, never waits on the previous increment of the
// same counter. The loop keeps its counters in locals: one kept in memory
// could alias the bins' stores and would go through memory every time.
class Counts {
 public:
  explicit Counts(std::span<const double> edges)
      : edges_(edges), bins_(edges.size() - 1), copies_(4 * bins_, 0) {}

  uint64_t* copy(size_t k) { return copies_.data() + k * bins_; }

  // A value no grid placed.
  void settle(double v, uint64_t* copy) {
    if (v >= edges_.front() && v <= edges_.back()) {
      ++copy[search(edges_, v)];
    } else if (std::isnan(v)) {
      ++h_.nan;
    } else if (std::isinf(v)) {
      ++(v > 0 ? h_.posinf : h_.neginf);
    } else {
      ++(v < edges_.front() ? h_.below : h_.above);
    }
  }

  Histogram finish(uint64_t zeros) {
    h_.counts.assign(copies_.begin(), copies_.begin() + static_cast<ptrdiff_t>(bins_));
    for (size_t c = 1; c < 4; ++c) {
      for (size_t i = 0; i < bins_; ++i) h_.counts[i] += copies_[c * bins_ + i];
    }
    h_.zeros = zeros;
    return std::move(h_);
  }

 private:
  std::span<const double> edges_;
  size_t bins_;
  std::vector<uint64_t> copies_;
  Histogram h_;
};

template <class T>
concept HasFloatLanes = requires(const T& elem, const uint8_t* p) { elem.load4f(p); };

// Four decoded values as the lanes of a grid hold them, and where the grid
// placed them.
template <DType T, class G>
struct Four;

template <DType T>
struct Four<T, GridD> {
  using Zeros = V2l;  // negated counts of zeros, per lane
  V2d a, b;
  V2l ka = {0, 0}, kb = {0, 0};
  V2i32 ia = {0, 0}, ib = {0, 0};

  Four(const Elem<T>& elem, const uint8_t* p) { elem.load4(p, a, b); }
  double operator[](size_t k) const { return k < 2 ? a[k] : b[k - 2]; }
  void count_zeros(Zeros& z) const { z += (a == 0.0) + (b == 0.0); }
  void place(const GridD& grid) {
    ka = grid.place(a, ia);
    kb = grid.place(b, ib);
  }
  bool all_placed() const {
    const V2l k = ka & kb;
    return (k[0] & k[1]) != 0;
  }
  bool placed(size_t k) const { return (k < 2 ? ka[k] : kb[k - 2]) != 0; }
  uint32_t bin(size_t k) const { return static_cast<uint32_t>(k < 2 ? ia[k] : ib[k - 2]); }
};

template <DType T>
struct Four<T, GridF> {
  using Zeros = V4i;
  V4f v;
  V4i kv = {0, 0, 0, 0};
  V4i iv = {0, 0, 0, 0};

  Four(const Elem<T>& elem, const uint8_t* p) : v(elem.load4f(p)) {}
  double operator[](size_t k) const { return v[k]; }
  void count_zeros(Zeros& z) const { z += v == 0.0f; }
  void place(const GridF& grid) { kv = grid.place(v, iv); }
  bool all_placed() const {
    const V4i k = kv & __builtin_shufflevector(kv, kv, 2, 3, 0, 1);
    return (k[0] & k[1]) != 0;
  }
  bool placed(size_t k) const { return kv[k] != 0; }
  uint32_t bin(size_t k) const { return static_cast<uint32_t>(iv[k]); }
};

template <class Z>
uint64_t lanes_sum(const Z& z) {
  int64_t sum = 0;
  for (size_t k = 0; k < sizeof(Z) / sizeof(z[0]); ++k) sum += z[k];
  return static_cast<uint64_t>(-sum);
}

template <DType T, class G>
Histogram pass(ByteView bytes, std::span<const double> edges, const G& grid) {
  constexpr uint64_t size = dtype_size(T);
  // Groups of four whose zeros a lane counter holds without overflow.
  constexpr uint64_t kStretch = uint64_t{1} << 24;
  const Elem<T> elem;
  Counts counts(edges);
  uint64_t* const c[4] = {counts.copy(0), counts.copy(1), counts.copy(2), counts.copy(3)};
  const bool use_grid = grid.usable();
  uint64_t zeros = 0;

  const uint8_t* p = bytes.data;
  const uint64_t n = bytes.size / size;
  const uint64_t body = n & ~uint64_t{3};
  for (uint64_t start = 0; start < body; start += 4 * kStretch) {
    const uint64_t end = std::min(body, start + 4 * kStretch);
    typename Four<T, G>::Zeros z{};
    for (uint64_t i = start; i < end; i += 4) {
      __builtin_prefetch(p + i * size + kPrefetchAhead);
      Four<T, G> four(elem, p + i * size);
      four.count_zeros(z);
      if (use_grid) four.place(grid);
      if (four.all_placed()) [[likely]] {
        ++c[0][four.bin(0)];
        ++c[1][four.bin(1)];
        ++c[2][four.bin(2)];
        ++c[3][four.bin(3)];
        continue;
      }
      for (size_t k = 0; k < 4; ++k) {
        if (four.placed(k)) {
          ++c[k][four.bin(k)];
        } else {
          counts.settle(four[k], c[k]);
        }
      }
    }
    zeros += lanes_sum(z);
  }
  if (const uint64_t rest = n - body; rest > 0) {
    alignas(16) uint8_t tail[4 * size] = {};
    std::memcpy(tail, p + body * size, rest * size);
    const Four<T, GridD> four(elem, tail);
    for (uint64_t k = 0; k < rest; ++k) {
      zeros += four[k] == 0.0;
      counts.settle(four[k], c[k]);
    }
  }
  return counts.finish(zeros);
}

template <DType T>
Histogram run(ByteView bytes, std::span<const double> edges) {
  if constexpr (HasFloatLanes<Elem<T>>) {
    const GridF grid(edges);
    if (grid.usable()) return pass<T>(bytes, edges, grid);
  }
  return pass<T>(bytes, edges, GridD(edges));
}

using Runner = Histogram (*)(ByteView, std::span<const double>);

// One run<T> per DType, in enumerator order.
template <size_t... I>
constexpr std::array<Runner, sizeof...(I)> make_runners(std::index_sequence<I...>) {
  return {&run<static_cast<DType>(I)>...};
}
constexpr auto kRunners = make_runners(std::make_index_sequence<kDTypeCount>{});

}  // namespace

bool valid_edges(std::span<const double> edges) {
  if (edges.size() < 2) return false;
  for (size_t i = 0; i < edges.size(); ++i) {
    if (!std::isfinite(edges[i]) || (i > 0 && edges[i] < edges[i - 1])) return false;
  }
  return true;
}

Histogram compute_histogram(DType dtype, ByteView bytes, std::span<const double> edges) {
  return kRunners[static_cast<size_t>(dtype)](bytes, edges);
}

Result<Histogram> tensor_histogram(const OpenFile& file, std::string_view name,
                                   std::span<const double> edges) {
  QS_ASSIGN_OR_RETURN(const TensorValues values, tensor_values(file, name));
  file.blob->will_read(values.bytes.data, values.bytes.size);
  return file.blob->guarded([&]() -> Result<Histogram> {
    return compute_histogram(values.info->dtype, values.bytes, edges);
  });
}

}  // namespace qs
