// A cursor over JSON text for readers that fill typed records in one pass.
//
// The cursor knows JSON (whitespace, strings, numbers, nesting, skipping) and
// nothing of any schema; a reader drives it value by value, so the first fault
// in document order is the one reported. Its message texts are the JSON
// layer's own, kept here beside the code that raises them; the core's texts
// live in error.h, which wraps these as MalformedHeader details with a
// position.
//
// Positions are byte indexes; the line and column are computed only for the
// one error that is reported. Which byte a position names:
//   - error_here(): just after the bytes consumed so far;
//   - error_next(): just after the byte being looked at (the offending byte),
//     or the end of the text;
//   - fail_record(): a fault of a container as a whole (missing or repeated
//     members, too few elements); finish() positions it after the closing
//     bracket has been looked for, i.e. after the whitespace and bracket that
//     follow.
// Every bool-returning member returns false exactly when it recorded an error.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "format/error.h"

namespace qs::json {

inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Faults of a value that is well-formed JSON but not what the reader wants.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(size_t count, std::string_view expected);
// `what` followed by the name in backticks: "missing field `dtype`".
std::string backticked(std::string_view what, std::string_view name);

// A number as read: the narrowest of the three kinds that holds it.
struct Number {
  enum Kind { kUnsigned, kSigned, kFloat } kind = kUnsigned;
  uint64_t u = 0;
  int64_t s = 0;
  double f = 0;
  // How a value of the wrong type or range is shown in messages.
  std::string describe() const;
};

class Cursor {
 public:
  static constexpr int kMaxDepth = 128;  // a container at this depth is refused

  explicit Cursor(std::string_view text)
      : p_(reinterpret_cast<const uint8_t*>(text.data())), n_(text.size()) {}

  // The recorded error as a MalformedHeader carrying its line and column.
  QsError error() const;

  size_t offset() const { return i_; }
  size_t size() const { return n_; }
  int depth() const { return depth_; }
  const uint8_t* data() const { return p_; }

  // Continues at `offset` as if the text before it had been read, with
  // `depth` containers open: how one reading is split among several cursors
  // over the same text.
  void resume_at(size_t offset, int depth) {
    i_ = offset;
    depth_ = depth;
  }
  // Takes over where `other`, a cursor over the same text, stopped, and its
  // error when it has one.
  void take_over(const Cursor& other) {
    i_ = other.i_;
    err_msg_ = other.err_msg_;
    err_index_ = other.err_index_;
    err_positioned_ = other.err_positioned_;
  }

  // ---- errors ---------------------------------------------------------------
  bool fail_at(std::string_view msg, size_t index);
  bool error_here(std::string_view msg) { return fail_at(msg, i_); }
  bool error_next(std::string_view msg) { return fail_at(msg, i_ < n_ ? i_ + 1 : n_); }
  bool fail_record(std::string msg);
  // The invalid-type fault for the value at the current byte; scalars are
  // read first so that their own syntax faults win.
  bool invalid_type_here(std::string_view expected);

  // ---- scanning -------------------------------------------------------------
  // Skips JSON whitespace; the next byte, or -1 at the end.
  int skip_ws() {
    // Compact text has no whitespace between tokens; indented text has one
    // space after each colon and longer runs at line starts.
    if (i_ < n_) {
      if (p_[i_] > ' ') return p_[i_];
      if (p_[i_] == ' ' && i_ + 1 < n_ && p_[i_ + 1] > ' ') return p_[++i_];
    }
    return skip_ws_run();
  }
  int peek() const { return i_ < n_ ? p_[i_] : -1; }
  void advance() { ++i_; }
  // The rest of a literal whose first byte was consumed ("ull" of null).
  bool parse_ident(const char* rest);
  // After the whole document: only whitespace may follow.
  bool end();

  // ---- containers -----------------------------------------------------------
  // Consumes the bracket at the current byte and enters one nesting level;
  // leave() when the container is done (finish() does it).
  bool enter() {
    if (++depth_ >= kMaxDepth) return error_next(kRecursionLimit);
    ++i_;
    return true;
  }
  void leave() { --depth_; }
  // At the next value: `open` bracket ('{' or '['), else the fault a reader
  // expecting `expected` reports. Enters one nesting level.
  bool open(char bracket, std::string_view expected) {
    const int c = skip_ws();
    if (c != bracket) return open_fault(c, expected);
    return enter();
  }
  // Either bracket; *bracket receives the one found.
  bool open_any(std::string_view expected, int* bracket) {
    const int c = skip_ws();
    if (c != '{' && c != '[') return open_fault(c, expected);
    *bracket = c;
    return enter();
  }
  // Before a member: whether another one follows; on true with *more the
  // key's opening quote is consumed. `first` is cleared by the call.
  bool next_key(bool* first, bool* more) { return next_item(true, first, more); }
  bool next_element(bool* first, bool* more) { return next_item(false, first, more); }
  bool colon() {
    if (skip_ws() == ':') {
      ++i_;
      return true;
    }
    return colon_fault();
  }
  // After a container's body: leaves its level, and on success checks its
  // closing bracket; a record fault takes its position here (see above).
  bool finish(bool body_ok, bool is_array);

  // Reads an object, calling member(key) after each key (before its colon;
  // the key view lasts until the next string is read).
  template <class Member>
  bool read_object(std::string_view expected, Member member) {
    if (!open('{', expected)) return false;
    bool first = true, more = true, ok = true;
    while (ok) {
      if (!(ok = next_key(&first, &more)) || !more) break;
      std::string_view key;
      ok = parse_str(&key) && member(key);
    }
    return finish(ok, false);
  }
  // Reads an array, calling element() at each element.
  template <class Element>
  bool read_array(std::string_view expected, Element element) {
    if (!open('[', expected)) return false;
    bool first = true, more = true, ok = true;
    while (ok) {
      if (!(ok = next_element(&first, &more)) || !more) break;
      ok = element();
    }
    return finish(ok, true);
  }

  // ---- values ---------------------------------------------------------------
  // A string, decoded; the view lasts until the next string is read.
  bool read_string_view(std::string_view* out, std::string_view expected = "a string") {
    const int c = skip_ws();
    if (c != '"') return c < 0 ? error_next(kEofValue) : invalid_type_here(expected);
    ++i_;
    return parse_str(out);
  }
  bool read_string(std::string* out) {
    std::string_view s;
    if (!read_string_view(&s)) return false;
    out->assign(s);
    return true;
  }
  bool read_u64(uint64_t* out);
  bool read_u32(uint32_t* out);
  // Any one well-formed value, not kept.
  bool ignore_value();

  // The opening quote is consumed; *out is the decoded text.
  bool parse_str(std::string_view* out) {
#if defined(__SSE2__)
    // Most keys, names and values are ASCII without escapes: find the closing
    // quote a block at a time with nothing special before it; anything else
    // starts over on the general path.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    for (size_t j = i_; n_ - j >= 16 && j - i_ < 64; j += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + j));
      const __m128i special =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                       _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
      const unsigned stop = static_cast<unsigned>(_mm_movemask_epi8(special));
      const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
      if (!stop) {
        if (high) break;
        continue;
      }
      const unsigned at = static_cast<unsigned>(__builtin_ctz(stop));
      if (p_[j + at] != '"' || (high & ((1u << at) - 1))) break;
      *out = std::string_view(reinterpret_cast<const char*>(p_ + i_), j + at - i_);
      i_ = j + at + 1;
      return true;
    }
#endif
    return parse_str_general(out);
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t i_ = 0;
  int depth_ = 0;
  std::string scratch_;  // decoded text of the last string that had escapes

  std::string err_msg_;
  size_t err_index_ = 0;
  bool err_positioned_ = false;

  int skip_ws_run();
  bool next_item(bool is_object, bool* first, bool* more);
  bool open_fault(int c, std::string_view expected);
  bool colon_fault();

  bool read_number(Number* num, std::string_view expected);
  bool parse_integer(bool positive, Number* out);
  bool parse_number(bool positive, uint64_t sig, Number* out);
  bool parse_long_integer(bool positive, uint64_t sig, double* out);
  bool parse_decimal(bool positive, uint64_t sig, int32_t exp_before, double* out);
  bool parse_exponent(bool positive, uint64_t sig, int32_t starting_exp, double* out);
  bool f64_from_parts(bool positive, uint64_t sig, int32_t exponent, double* out);
  bool ignore_integer();

  bool decode_hex_escape(uint16_t* out);
  bool parse_escape();
  bool parse_str_general(std::string_view* out);
  bool ignore_str();
  void skip_plain_string_bytes(bool* high);
};

}  // namespace qs::json
