// Element decoders shared by the kernels of this room (statistics,
// histograms, comparisons): four elements of one dtype at a time to doubles.
// Internal to src/stats.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "format/dtype.h"

// The complex magnitude must round as written (squares, sum, root): a fused
// multiply-add would change it. GCC in ISO mode never contracts; Clang does
// unless told not to.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

namespace qs::elem {

// Two-lane vectors map onto the SSE2 registers every x86-64 processor has
// (and onto NEON elsewhere); the compiler lowers them without -march flags.
using V2d = double __attribute__((vector_size(16)));
using V2l = int64_t __attribute__((vector_size(16)));
using V2ul = uint64_t __attribute__((vector_size(16)));
using V4f = float __attribute__((vector_size(16)));
using V4i = int32_t __attribute__((vector_size(16)));
using V4u = uint32_t __attribute__((vector_size(16)));
using V4u16 = uint16_t __attribute__((vector_size(8)));
using V4i16 = int16_t __attribute__((vector_size(8)));
using V4u8 = uint8_t __attribute__((vector_size(4)));
using V4i8 = int8_t __attribute__((vector_size(4)));

constexpr double kInf = std::numeric_limits<double>::infinity();

template <class V>
V load(const uint8_t* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class To, class From>
To bit_cast_vec(const From& from) {
  static_assert(sizeof(To) == sizeof(From));
  To to;
  std::memcpy(&to, &from, sizeof to);
  return to;
}

// Four elements widened to two pairs of doubles (cvtps2pd / cvtdq2pd).
template <class V4>
void widen(const V4& x, V2d& a, V2d& b) {
  using V4d = double __attribute__((vector_size(32)));
  const V4d d = __builtin_convertvector(x, V4d);
  a = __builtin_shufflevector(d, d, 0, 1);
  b = __builtin_shufflevector(d, d, 2, 3);
}

// Decoders: four elements starting at p to their values, as two pairs.
// Elements that are to be skipped come out infinite or NaN; the caller masks
// them. The types whose values are all single-precision ones also give
// them as such, four to a register (load4f).
template <DType T>
struct Elem;

template <>
struct Elem<DType::BOOL> {
  static constexpr bool kMaySkip = false;
  void load4(const uint8_t* p, V2d& a, V2d& b) const {
    const V4i x = __builtin_convertvector(load<V4u8>(p), V4i);
    widen((x != 0) & 1, a, b);
  }
};

// Narrow integers: every value converts exactly. V holds four of them.
template <class V>
struct IntElem {
  static constexpr bool kMaySkip = false;
  void load4(const uint8_t* p, V2d& a, V2d& b) const {
    widen(__builtin_convertvector(load<V>(p), V4i), a, b);
  }
};
template <> struct Elem<DType::U8> : IntElem<V4u8> {};
template <> struct Elem<DType::I8> : IntElem<V4i8> {};
template <> struct Elem<DType::U16> : IntElem<V4u16> {};
template <> struct Elem<DType::I16> : IntElem<V4i16> {};
template <> struct Elem<DType::I32> : IntElem<V4i> {};

template <>
struct Elem<DType::U32> {
  static constexpr bool kMaySkip = false;
  // Flipping the top bit maps 0..2^32-1 onto the signed range; adding 2^31
  // back is exact in double.
  void load4(const uint8_t* p, V2d& a, V2d& b) const {
    const V4i x = bit_cast_vec<V4i>(load<V4u>(p) ^ 0x80000000u);
    widen(x, a, b);
    a += 0x1p31;
    b += 0x1p31;
  }
};

template <>
struct Elem<DType::I64> {
  static constexpr bool kMaySkip = false;
  // The conversion rounds to nearest, as the value needs.
  void load4(const uint8_t* p, V2d& a, V2d& b) const {
    a = __builtin_convertvector(load<V2l>(p), V2d);
    b = __builtin_convertvector(load<V2l>(p + 16), V2d);
  }
};

template <>
struct Elem<DType::U64> {
  static constexpr bool kMaySkip = false;
  // Each 32-bit half goes into the fraction of a double with a fixed
  // exponent: hi as 2^84 + hi * 2^32, lo as 2^52 + lo. Removing both offsets
  // from the high part is exact, and adding the low part rounds once, so the
  // result is the correctly rounded value, with no scalar conversion.
  static V2d load2(const uint8_t* p) {
    const V2ul x = load<V2ul>(p);
    const V2d hi = bit_cast_vec<V2d>((x >> 32) | 0x4530000000000000u);  // 2^84 exponent
    const V2d lo = bit_cast_vec<V2d>((x & 0xffffffffu) | 0x4330000000000000u);  // 2^52
    return (hi - (0x1p84 + 0x1p52)) + lo;
  }
  void load4(const uint8_t* p, V2d& a, V2d& b) const {
    a = load2(p);
    b = load2(p + 16);
  }
};

// Every half-precision value is exactly a single-precision one. The table
// holds them all (256 KiB, built on first use); a lookup is cheaper than the
// bit manipulation, even for random bit patterns.
struct HalfTable {
  float value[65536];
  HalfTable() {
    for (uint32_t h = 0; h < 65536; ++h) {
      const int exp = static_cast<int>((h >> 10) & 0x1f);
      const uint32_t frac = h & 0x3ff;
      float x;
      if (exp == 0) {
        x = static_cast<float>(frac) * 0x1p-24f;  // zero or subnormal
      } else if (exp == 31) {
        x = frac == 0 ? std::numeric_limits<float>::infinity()
                      : std::numeric_limits<float>::quiet_NaN();
      } else {
        x = std::ldexp(static_cast<float>(1024 + frac), exp - 25);
      }
      value[h] = (h & 0x8000) ? -x : x;
    }
  }
};

template <>
struct Elem<DType::F16> {
  static constexpr bool kMaySkip = true;
  const float* table;
  Elem() {
    static const HalfTable half_table;  // one for the process
    table = half_table.value;
  }
  V4f load4f(const uint8_t* p) const {
    const V4u16 h = load<V4u16>(p);
    return V4f{table[h[0]], table[h[1]], table[h[2]], table[h[3]]};
  }
  void load4(const uint8_t* p, V2d& a, V2d& b) const { widen(load4f(p), a, b); }
};

template <>
struct Elem<DType::BF16> {
  static constexpr bool kMaySkip = true;
  V4f load4f(const uint8_t* p) const {
    return bit_cast_vec<V4f>(__builtin_convertvector(load<V4u16>(p), V4u) << 16);
  }
  void load4(const uint8_t* p, V2d& a, V2d& b) const { widen(load4f(p), a, b); }
};

template <>
struct Elem<DType::F32> {
  static constexpr bool kMaySkip = true;
  V4f load4f(const uint8_t* p) const { return load<V4f>(p); }
  void load4(const uint8_t* p, V2d& a, V2d& b) const { widen(load4f(p), a, b); }
};

template <>
struct Elem<DType::F64> {
  static constexpr bool kMaySkip = true;
  void load4(const uint8_t* p, V2d& a, V2d& b) const {
    a = load<V2d>(p);
    b = load<V2d>(p + 16);
  }
};

// Magnitude by squaring and adding (not a scaled hypot): a part whose square
// overflows makes the element infinite, and so skipped.
inline V2d magnitude(const V2d& re, const V2d& im) {
  const V2d m = re * re + im * im;
  return V2d{__builtin_sqrt(m[0]), __builtin_sqrt(m[1])};
}

template <>
struct Elem<DType::C64> {
  static constexpr bool kMaySkip = true;
  void load4(const uint8_t* p, V2d& a, V2d& b) const {
    V2d lo, hi;
    widen(load<V4f>(p), lo, hi);  // re0 im0 | re1 im1
    a = magnitude(__builtin_shufflevector(lo, hi, 0, 2), __builtin_shufflevector(lo, hi, 1, 3));
    widen(load<V4f>(p + 16), lo, hi);
    b = magnitude(__builtin_shufflevector(lo, hi, 0, 2), __builtin_shufflevector(lo, hi, 1, 3));
  }
};

template <>
struct Elem<DType::C128> {
  static constexpr bool kMaySkip = true;
  static V2d load2(const uint8_t* p) {
    const V2d x = load<V2d>(p);
    const V2d y = load<V2d>(p + 16);
    return magnitude(__builtin_shufflevector(x, y, 0, 2), __builtin_shufflevector(x, y, 1, 3));
  }
  void load4(const uint8_t* p, V2d& a, V2d& b) const {
    a = load2(p);
    b = load2(p + 32);
  }
};

}  // namespace qs::elem
