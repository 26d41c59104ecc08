// Incremental SHA-256 over OpenSSL's EVP interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qs {

using Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();  // std::bad_alloc when OpenSSL cannot allocate its context
  void update(const uint8_t* data, size_t n);
  Digest finish();

 private:
  struct Free {
    void operator()(void* ctx) const;
  };
  std::unique_ptr<void, Free> ctx_;
};

}  // namespace qs
