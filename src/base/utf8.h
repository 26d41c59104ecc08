// Strict UTF-8: the lead-byte rules and the encoder, shared by the JSON reader
// and the rendering of bytes in messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qs {

// What a byte >= 0x80 allows to follow it. `lo`..`hi` bounds the first
// continuation byte, which is where overlong forms, surrogates and code points
// above U+10FFFF are excluded; later continuations are 0x80..0xBF.
struct Utf8Lead {
  uint8_t continuations;  // 0: the byte cannot start a sequence
  uint8_t lo;
  uint8_t hi;
  uint8_t payload;  // the code point bits the lead byte carries
};

constexpr Utf8Lead utf8_lead(uint8_t c) {
  if (c >= 0xC2 && c <= 0xDF) return {1, 0x80, 0xBF, static_cast<uint8_t>(c & 0x1F)};
  if (c >= 0xE0 && c <= 0xEF) {
    return {2, c == 0xE0 ? uint8_t{0xA0} : uint8_t{0x80}, c == 0xED ? uint8_t{0x9F} : uint8_t{0xBF},
            static_cast<uint8_t>(c & 0x0F)};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    return {3, c == 0xF0 ? uint8_t{0x90} : uint8_t{0x80}, c == 0xF4 ? uint8_t{0x8F} : uint8_t{0xBF},
            static_cast<uint8_t>(c & 0x07)};
  }
  return {0, 0, 0, 0};
}

// Writes the encoding of `cp` (at most U+10FFFF, no surrogate check) to
// `out` and returns its length, 1 to 4.
inline size_t encode_utf8(uint32_t cp, char out[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

inline void append_utf8(std::string& out, uint32_t cp) {
  char buf[4];
  out.append(buf, encode_utf8(cp, buf));
}

}  // namespace qs
