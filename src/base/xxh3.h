// Incremental 64-bit XXH3 over libxxhash: the per-tensor checksum the writer
// computes beside the footer's SHA-256, in the same pass over the bytes.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <memory>

namespace qs {

class Xxh3 {
 public:
  Xxh3();  // std::bad_alloc when libxxhash cannot allocate its state
  // Starts over: the digest of what follows alone.
  void reset();
  void update(const uint8_t* data, size_t n);
  // The digest of everything since the last reset; the state is unchanged.
  uint64_t digest() const;

  // The digest of one buffer.
  static uint64_t of(const uint8_t* data, size_t n);
  // The XXH3-128 of one buffer in its canonical (big-endian) bytes: an identity
  // for contents, where 64 bits would collide too soon among many tensors.
  static std::array<uint8_t, 16> of128(const uint8_t* data, size_t n);

 private:
  struct Free {
    void operator()(void* state) const;
  };
  std::unique_ptr<void, Free> state_;
};

}  // namespace qs
