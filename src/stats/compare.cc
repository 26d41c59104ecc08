#include "stats/compare.h"

#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "stats/decode.h"
#include "stats/stats.h"

namespace qs {
namespace {

using namespace elem;

// Values per side decoded ahead of the sums: both blocks (8 KiB of doubles)
// stay in L1.
constexpr size_t kBlock = 512;
static_assert(kBlock % 4 == 0);

bool is_complex(DType t) { return t == DType::C64 || t == DType::C128; }

// A complex element is two values of its part type, real part first.
DType part_type(DType t) {
  return t == DType::C64 ? DType::F32 : t == DType::C128 ? DType::F64 : t;
}

// Decodes n values of a real type at p into out.
using BlockDecoder = void (*)(const uint8_t* p, size_t n, double* out);

template <DType T>
void decode_block(const uint8_t* p, size_t n, double* out) {
  constexpr uint64_t size = dtype_size(T);
  const Elem<T> elem;
  const size_t body = n & ~size_t{3};
  V2d a, b;
  for (size_t i = 0; i < body; i += 4) {
    // Without it the pass waits on memory (see stats.cc).
    __builtin_prefetch(p + i * size + 2048);
    elem.load4(p + i * size, a, b);
    std::memcpy(out + i, &a, sizeof a);
    std::memcpy(out + i + 2, &b, sizeof b);
  }
  if (const size_t rest = n - body; rest > 0) {
    alignas(16) uint8_t tail[4 * size] = {};
    std::memcpy(tail, p + body * size, rest * size);
    elem.load4(tail, a, b);
    const double v[4] = {a[0], a[1], b[0], b[1]};
    std::memcpy(out + body, v, rest * sizeof(double));
  }
}

template <size_t... I>
constexpr std::array<BlockDecoder, sizeof...(I)> make_decoders(std::index_sequence<I...>) {
  return {&decode_block<static_cast<DType>(I)>...};
}
// Indexed by DType; the complex rows (magnitudes) are never used.
constexpr auto kDecoders = make_decoders(std::make_index_sequence<kDTypeCount>{});

V2d abs2(const V2d& v) { return bit_cast_vec<V2d>(bit_cast_vec<V2l>(v) & INT64_MAX); }

// One chain of each sum, two lanes wide.
struct Lanes {
  V2d d2 = {0, 0}, a2 = {0, 0}, b2 = {0, 0}, ab = {0, 0}, mx = {0, 0};
  V2l skipped = {0, 0}, changed = {0, 0};

  // Adds a pair of values of each side to the sums. `keep` is all ones in
  // the lanes to take; the others become zeros on both sides and add
  // nothing. Returns the differences b - a (zero where not kept).
  V2d add(V2d a, V2d b, const V2l& keep) {
    a = bit_cast_vec<V2d>(bit_cast_vec<V2l>(a) & keep);
    b = bit_cast_vec<V2d>(bit_cast_vec<V2l>(b) & keep);
    const V2d d = b - a;
    d2 += d * d;
    a2 += a * a;
    b2 += b * b;
    ab += a * b;
    return d;
  }
};

V2l finite2(const V2d& a, const V2d& b) { return (abs2(a) < kInf) & (abs2(b) < kInf); }

// All ones where the values differ, NaN counting as equal to NaN: a pair
// left out of the sums has still changed when, say, a NaN became a number.
V2l differ2(const V2d& a, const V2d& b) { return (a != b) & ((a == a) | (b == b)); }

// Two real elements per lane pair.
void take_real(const double* a, const double* b, size_t n, Lanes& l) {
  for (size_t i = 0; i < n; i += 2) {
    V2d va, vb;
    std::memcpy(&va, a + i, sizeof va);
    std::memcpy(&vb, b + i, sizeof vb);
    const V2l keep = finite2(va, vb);
    const V2d d = abs2(l.add(va, vb, keep));
    l.mx = d > l.mx ? d : l.mx;
    l.skipped -= ~keep;
    l.changed -= differ2(va, vb);
  }
}

// One complex element per lane pair: its parts are taken or left together,
// and counted once.
void take_complex(const double* a, const double* b, size_t n, Lanes& l) {
  for (size_t i = 0; i < n; i += 2) {
    V2d va, vb;
    std::memcpy(&va, a + i, sizeof va);
    std::memcpy(&vb, b + i, sizeof vb);
    const V2l fin = finite2(va, vb);
    const V2l keep = fin & __builtin_shufflevector(fin, fin, 1, 0);
    const V2d d = l.add(va, vb, keep);
    const double m = std::sqrt(d[0] * d[0] + d[1] * d[1]);
    l.mx[0] = m > l.mx[0] ? m : l.mx[0];
    l.skipped[0] += keep[0] ? 0 : 1;
    const V2l differ = differ2(va, vb);
    l.changed[0] += (differ[0] | differ[1]) != 0;
  }
}

}  // namespace

bool comparable(DType a, DType b) { return is_complex(a) == is_complex(b); }

Comparison compare_values(DType a_type, ByteView a, DType b_type, ByteView b) {
  const size_t parts = is_complex(a_type) ? 2 : 1;
  const DType at = part_type(a_type), bt = part_type(b_type);
  const BlockDecoder decode_a = kDecoders[static_cast<size_t>(at)];
  const BlockDecoder decode_b = kDecoders[static_cast<size_t>(bt)];
  const uint64_t a_size = dtype_size(at), b_size = dtype_size(bt);
  // Derived from the bytes so the walk can never leave either range.
  const uint64_t values = std::min(a.size / a_size, b.size / b_size) / parts * parts;

  Lanes x;
  // One spare value each: an odd count of real values is padded with a
  // zero on both sides, a pair that is taken, equal and adds nothing.
  alignas(16) double da[kBlock + 2], db[kBlock + 2];
  for (uint64_t done = 0; done < values;) {
    const size_t m = static_cast<size_t>(std::min<uint64_t>(kBlock, values - done));
    decode_a(a.data + done * a_size, m, da);
    decode_b(b.data + done * b_size, m, db);
    da[m] = db[m] = 0.0;
    if (parts == 2) {
      take_complex(da, db, m, x);
    } else {
      take_real(da, db, m + (m & 1), x);
    }
    done += m;
  }

  Comparison out;
  out.count = values / parts;
  out.diff_sq = x.d2[0] + x.d2[1];
  out.a_sq = x.a2[0] + x.a2[1];
  out.b_sq = x.b2[0] + x.b2[1];
  out.dot = x.ab[0] + x.ab[1];
  out.max_abs_diff = std::max(x.mx[0], x.mx[1]);
  out.skipped = static_cast<uint64_t>(x.skipped[0] + x.skipped[1]);
  out.changed = static_cast<uint64_t>(x.changed[0] + x.changed[1]);
  return out;
}

Result<std::optional<Comparison>> compare_tensors(const OpenFile& a, std::string_view a_name,
                                                  const OpenFile& b, std::string_view b_name) {
  QS_ASSIGN_OR_RETURN(const TensorValues va, tensor_values(a, a_name));
  QS_ASSIGN_OR_RETURN(const TensorValues vb, tensor_values(b, b_name));
  const DType at = va.info->dtype, bt = vb.info->dtype;
  if (!comparable(at, bt) || element_count(va.info->shape) != element_count(vb.info->shape)) {
    return std::optional<Comparison>();
  }
  a.blob->will_read(va.bytes.data, va.bytes.size);
  b.blob->will_read(vb.bytes.data, vb.bytes.size);
  // Both mappings guarded at once: guards nest, each covering its own range.
  return a.blob->guarded([&]() -> Result<std::optional<Comparison>> {
    return b.blob->guarded([&]() -> Result<std::optional<Comparison>> {
      return std::optional<Comparison>(compare_values(at, va.bytes, bt, vb.bytes));
    });
  });
}

}  // namespace qs
