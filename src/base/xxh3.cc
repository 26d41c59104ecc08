/*
 * Wraps libxxhash's streaming XXH3 state for an incremental 64-bit digest, and also gives one-shot
 * 64-bit and 128-bit digests of a single buffer. The constructor resets the state, so a new object
 * accepts update at once.
 */
#include "base/xxh3.h"

#include <new>

#include <xxhash.h>

namespace qs {

namespace {
XXH3_state_t* state(void* p) { return static_cast<XXH3_state_t*>(p); }
}  // namespace

void Xxh3::Free::operator()(void* s) const { XXH3_freeState(state(s)); }

Xxh3::Xxh3() : state_(XXH3_createState()) {
  if (!state_) throw std::bad_alloc();
  reset();
}

// XXH3's reset and update fail only on a null state, which cannot happen here.
void Xxh3::reset() { XXH3_64bits_reset(state(state_.get())); }

void Xxh3::update(const uint8_t* data, size_t n) {
  if (n) XXH3_64bits_update(state(state_.get()), data, n);
}

uint64_t Xxh3::digest() const { return XXH3_64bits_digest(state(state_.get())); }

// When n is zero the pointer is passed as null, so the caller's data pointer is never read.
uint64_t Xxh3::of(const uint8_t* data, size_t n) { return XXH3_64bits(n ? data : nullptr, n); }

std::array<uint8_t, 16> Xxh3::of128(const uint8_t* data, size_t n) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits(n ? data : nullptr, n));
  std::array<uint8_t, 16> out;
  static_assert(sizeof(canonical.digest) == out.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = canonical.digest[i];
  return out;
}

}  // namespace qs
