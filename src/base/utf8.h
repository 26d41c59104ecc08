// UTF-8 encoding and strict decoding, shared by the JSON reader and the
// rendering of bytes in messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qs {

// Appends the encoding of `cp` (at most U+10FFFF).
inline void append_utf8(std::string& out, uint32_t cp) {
  char buf[4];
  size_t len;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    len = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    len = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    len = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    len = 4;
  }
  out.append(buf, len);
}

struct Utf8Char {
  uint32_t cp;  // the character when valid
  size_t len;   // bytes of the character, or of the maximal invalid subpart
  bool valid;
};

// Decodes the sequence starting at s[0] (n >= 1) strictly: no overlong
// forms, no surrogates, nothing above U+10FFFF. An invalid sequence reports
// the length of its maximal invalid subpart (the lead byte plus the
// continuation bytes that were still acceptable), the unit that a decoder
// replaces with one U+FFFD.
inline Utf8Char decode_utf8(const uint8_t* s, size_t n) {
  const uint8_t c = s[0];
  if (c < 0x80) return {c, 1, true};
  size_t need;
  uint32_t cp;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (size_t j = 1; j <= need; ++j) {
    if (j >= n || s[j] < lo || s[j] > hi) return {0, j, false};
    cp = (cp << 6) | (s[j] & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, need + 1, true};
}

}  // namespace qs
