// A keyed hash for names that come from files and callers.
//
// Tables indexed by such names must not let a crafted set of names pile into
// one bucket: with a fixed, public hash, colliding names can be computed
// offline and every lookup degrades to a scan. SipHash-1-3 under a key drawn
// once per process from the system's random source makes that infeasible,
// and is fast enough for short names.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace qs {

// SipHash with C compression and D finalisation rounds over `n` bytes under
// the 128-bit key (k0, k1), byte order little-endian as the algorithm defines.
template <int C, int D>
constexpr uint64_t siphash(uint64_t k0, uint64_t k1, const unsigned char* p, size_t n) {
  uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  auto load = [](const unsigned char* q, size_t len) {
    uint64_t w = 0;
    if (!std::is_constant_evaluated() && len == 8) {
      std::memcpy(&w, q, 8);
      if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
      return w;
    }
    for (size_t k = 0; k < len; ++k) w |= uint64_t{q[k]} << (8 * k);
    return w;
  };
  const size_t whole = n & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) {
    const uint64_t m = load(p + i, 8);
    v3 ^= m;
    for (int r = 0; r < C; ++r) round();
    v0 ^= m;
  }
  const uint64_t last = (uint64_t{n} << 56) | load(p + whole, n - whole);
  v3 ^= last;
  for (int r = 0; r < C; ++r) round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int r = 0; r < D; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The hash of `s` under this process's key.
uint64_t keyed_hash(std::string_view s);

// Function object for unordered containers of names.
struct KeyedHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return static_cast<size_t>(keyed_hash(s)); }
};

}  // namespace qs
