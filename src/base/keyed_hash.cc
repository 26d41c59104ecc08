#include "base/keyed_hash.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "base/unique_fd.h"

namespace qs {
namespace {

// The reference vector of the algorithm's authors: key 00..0f, message 00..0e.
constexpr bool matches_reference() {
  unsigned char msg[15] = {};
  for (unsigned char i = 0; i < 15; ++i) msg[i] = i;
  return siphash<2, 4>(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, msg, 15) ==
         0xa129ca6149be45e5ULL;
}
static_assert(matches_reference());

bool fill_random(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == n) return true;
  // Kernels without getrandom (or a sandbox that forbids it).
  const UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd.get(), out + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0 || errno != EINTR) {
      break;
    }
  }
  return got == n;
}

struct Key {
  uint64_t k0, k1;
};

Key make_key() {
  std::array<unsigned char, 16> bytes{};
  if (!fill_random(bytes.data(), bytes.size())) {
    // No random source at all: still differ per process and per run, which
    // keeps precomputed collisions from working.
    const uint64_t t = static_cast<uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    const uint64_t pid = static_cast<uint64_t>(::getpid());
    const uint64_t addr = reinterpret_cast<uintptr_t>(&bytes);
    return Key{siphash<2, 4>(t, pid, bytes.data(), 0), siphash<2, 4>(addr, t ^ pid, bytes.data(), 0)};
  }
  Key k{0, 0};
  for (int i = 0; i < 8; ++i) {
    k.k0 |= uint64_t{bytes[static_cast<size_t>(i)]} << (8 * i);
    k.k1 |= uint64_t{bytes[static_cast<size_t>(8 + i)]} << (8 * i);
  }
  return k;
}

}  // namespace

uint64_t keyed_hash(std::string_view s) {
  static const Key key = make_key();
  return siphash<1, 3>(key.k0, key.k1, reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

}  // namespace qs
