// Reading the header text straight into Header records in one pass.
//
// The reader is byte-oriented and typed: each member is read as the record
// field it fills, in document order, so the first fault in the text is the one
// reported. Error texts and positions follow one fixed convention; the rules
// that decide which byte a position names:
//   - error_here(): the position just after the bytes consumed so far;
//   - error_next(): the position just after the byte being looked at (the
//     offending byte), or the end of the text;
//   - faults found by a record as a whole (missing and duplicate members,
//     short arrays) are positioned after the record's closing bracket has been
//     looked for, i.e. after the whitespace and bracket that follow.
// Positions are kept as byte indexes; lines and columns are only computed for
// the one error that is reported.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "format/header.h"

namespace qs {
namespace {

constexpr int kMaxDepth = 128;  // an object or array at this level is refused

// Message texts of the syntax faults.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Byte classes inside a string: plain, end quote, escape, control, non-ASCII.
enum : uint8_t { kPlain = 0, kQuote, kBackslash, kControl, kHigh };

constexpr std::array<uint8_t, 256> make_string_classes() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c < 0x20 ? kControl : c >= 0x80 ? kHigh : kPlain;
  }
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  return t;
}
constexpr std::array<uint8_t, 256> kStringClass = make_string_classes();

constexpr int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i <= need) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t j = 2; j <= need; ++j) {
      if ((s[i + j] & 0xC0) != 0x80) return false;
    }
    i += need + 1;
  }
  return true;
}

void append_utf8(std::string& out, uint32_t cp) {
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

// Powers of ten 1e0..1e308, each correctly rounded.
const std::array<double, 309>& pow10_table() {
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    char buf[16];
    for (int e = 0; e < 309; ++e) {
      std::snprintf(buf, sizeof buf, "1e%d", e);
      t[e] = std::strtod(buf, nullptr);
    }
    return t;
  }();
  return table;
}

// A double in plain decimal with the fewest digits that read back to the same
// value, without exponent: 1 -> "1", 0.5 -> "0.5", 1e20 -> "100000000000000000000".
std::string plain_decimal(double v) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (size_t k = pos; k < e; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const long point = 1L + exp10;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return out;
}

struct Number {
  enum Kind { kUnsigned, kSigned, kFloat } kind = kUnsigned;
  uint64_t u = 0;
  int64_t s = 0;
  double f = 0;

  // How a value that has the wrong type or range is described in messages.
  std::string describe() const {
    switch (kind) {
      case kUnsigned: return "integer `" + std::to_string(u) + "`";
      case kSigned: return "integer `" + std::to_string(s) + "`";
      case kFloat: break;
    }
    return "floating point `" + plain_decimal(f) + "`";
  }
};

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string m = "invalid type: ";
  m += found;
  m += ", expected ";
  m += expected;
  return m;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string m = "invalid value: ";
  m += found;
  m += ", expected ";
  m += expected;
  return m;
}

std::string invalid_length(size_t count, std::string_view expected) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

std::string backticked(std::string_view what, std::string_view name) {
  std::string m(what);
  m += " `";
  m += name;
  m += '`';
  return m;
}

const std::string& unknown_dtype_choices() {
  static const std::string text = [] {
    std::string t = "one of ";
    for (size_t k = 0; k < kDTypeCount; ++k) {
      if (k) t += ", ";
      t += '`';
      t += kDTypes[k].name;
      t += '`';
    }
    return t;
  }();
  return text;
}

constexpr std::string_view kHeaderFields[] = {"format", "format_version", "created_by",
                                              "global_metadata", "tensors"};
constexpr std::string_view kTensorFields[] = {"dtype", "shape", "data_offsets", "metadata"};

template <size_t N>
int field_index(const std::string_view (&fields)[N], std::string_view key) {
  for (size_t k = 0; k < N; ++k) {
    if (fields[k] == key) return static_cast<int>(k);
  }
  return -1;
}

class Reader {
 public:
  explicit Reader(std::string_view text)
      : p_(reinterpret_cast<const uint8_t*>(text.data())), n_(text.size()) {}

  Result<Header> run() {
    Header h;
    if (read_header(&h) && end()) return h;
    return QsError::malformed(error_text());
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t i_ = 0;
  int depth_ = 0;
  std::string scratch_;

  std::string err_msg_;
  size_t err_index_ = 0;
  bool err_positioned_ = false;

  // ---- errors -------------------------------------------------------------

  bool fail_at(std::string_view msg, size_t index) {
    err_msg_.assign(msg);
    err_index_ = index;
    err_positioned_ = true;
    return false;
  }
  bool error_here(std::string_view msg) { return fail_at(msg, i_); }
  bool error_next(std::string_view msg) { return fail_at(msg, std::min(n_, i_ + 1)); }
  // A fault of a record as a whole; its position is fixed by finish_record.
  bool fail_record(std::string msg) {
    err_msg_ = std::move(msg);
    err_positioned_ = false;
    return false;
  }

  std::string error_text() const {
    const size_t idx = err_positioned_ ? err_index_ : i_;
    size_t line_start = 0;
    uint64_t line = 1;
    for (size_t k = 0; k < idx; ++k) {
      if (p_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    return detail::json_error(err_msg_, line, idx - line_start);
  }

  // ---- low-level scanning -------------------------------------------------

  // Skips JSON whitespace; returns the next byte or -1 at the end.
  int skip_ws() {
    while (i_ < n_) {
      const uint8_t c = p_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++i_;
    }
    return -1;
  }

  int peek() const { return i_ < n_ ? p_[i_] : -1; }

  bool enter() {
    if (++depth_ >= kMaxDepth) return error_next(kRecursionLimit);
    return true;
  }

  bool parse_ident(const char* rest) {
    for (; *rest; ++rest) {
      if (i_ >= n_) return error_here(kEofValue);
      if (p_[i_++] != static_cast<uint8_t>(*rest)) return error_here(kExpectedIdent);
    }
    return true;
  }

  // ---- numbers --------------------------------------------------------------

  static bool mul10_overflows(uint64_t v, uint64_t digit) {
    constexpr uint64_t kMax = UINT64_MAX;
    return v >= kMax / 10 && (v > kMax / 10 || digit > kMax % 10);
  }

  // The leading '-' (if any) is consumed.
  bool parse_integer(bool positive, Number* out) {
    if (i_ >= n_) return error_here(kEofValue);
    const uint8_t c = p_[i_++];
    if (c == '0') {
      const int next = peek();
      if (next >= '0' && next <= '9') return error_next(kInvalidNumber);
      return parse_number(positive, 0, out);
    }
    if (c < '1' || c > '9') return error_here(kInvalidNumber);
    uint64_t sig = c - '0';
    while (i_ < n_) {
      const uint8_t d = p_[i_];
      if (d < '0' || d > '9') break;
      if (mul10_overflows(sig, d - '0')) {
        out->kind = Number::kFloat;
        return parse_long_integer(positive, sig, &out->f);
      }
      ++i_;
      sig = sig * 10 + (d - '0');
    }
    return parse_number(positive, sig, out);
  }

  bool parse_number(bool positive, uint64_t sig, Number* out) {
    const int c = peek();
    if (c == '.') {
      out->kind = Number::kFloat;
      return parse_decimal(positive, sig, 0, &out->f);
    }
    if (c == 'e' || c == 'E') {
      out->kind = Number::kFloat;
      return parse_exponent(positive, sig, 0, &out->f);
    }
    if (positive) {
      out->kind = Number::kUnsigned;
      out->u = sig;
    } else {
      const int64_t neg = static_cast<int64_t>(0 - sig);
      if (neg >= 0) {  // below the signed range, or -0
        out->kind = Number::kFloat;
        out->f = -static_cast<double>(sig);
      } else {
        out->kind = Number::kSigned;
        out->s = neg;
      }
    }
    return true;
  }

  // More digits than fit in 64 bits: the rest only scale the value.
  bool parse_long_integer(bool positive, uint64_t sig, double* out) {
    int64_t exponent = 0;
    for (;;) {
      const int c = peek();
      if (c >= '0' && c <= '9') {
        ++i_;
        if (exponent < INT32_MAX) ++exponent;
      } else if (c == '.') {
        return parse_decimal(positive, sig, static_cast<int32_t>(exponent), out);
      } else if (c == 'e' || c == 'E') {
        return parse_exponent(positive, sig, static_cast<int32_t>(exponent), out);
      } else {
        return f64_from_parts(positive, sig, static_cast<int32_t>(exponent), out);
      }
    }
  }

  bool parse_decimal(bool positive, uint64_t sig, int32_t exp_before, double* out) {
    ++i_;  // '.'
    int32_t exp_after = 0;
    for (;;) {
      const int c = peek();
      if (c < '0' || c > '9') break;
      if (mul10_overflows(sig, c - '0')) {
        // Further digits cannot change the significand.
        while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
        const int e = peek();
        if (e == 'e' || e == 'E') return parse_exponent(positive, sig, exp_before + exp_after, out);
        return f64_from_parts(positive, sig, exp_before + exp_after, out);
      }
      ++i_;
      sig = sig * 10 + (c - '0');
      --exp_after;
    }
    if (exp_after == 0) {
      return error_next(i_ < n_ ? kInvalidNumber : kEofValue);
    }
    const int e = peek();
    if (e == 'e' || e == 'E') return parse_exponent(positive, sig, exp_before + exp_after, out);
    return f64_from_parts(positive, sig, exp_before + exp_after, out);
  }

  bool parse_exponent(bool positive, uint64_t sig, int32_t starting_exp, double* out) {
    ++i_;  // 'e' or 'E'
    bool positive_exp = true;
    const int sign = peek();
    if (sign == '+') {
      ++i_;
    } else if (sign == '-') {
      ++i_;
      positive_exp = false;
    }
    if (i_ >= n_) return error_here(kEofValue);
    const uint8_t first = p_[i_++];
    if (first < '0' || first > '9') return error_here(kInvalidNumber);
    int32_t exp = first - '0';
    for (;;) {
      const int c = peek();
      if (c < '0' || c > '9') break;
      ++i_;
      const int32_t digit = c - '0';
      if (exp >= INT32_MAX / 10 && (exp > INT32_MAX / 10 || digit > INT32_MAX % 10)) {
        // An exponent this large either overflows or underflows to zero.
        if (sig != 0 && positive_exp) return error_here(kNumberOutOfRange);
        while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
        *out = positive ? 0.0 : -0.0;
        return true;
      }
      exp = exp * 10 + digit;
    }
    int64_t final_exp = positive_exp ? int64_t{starting_exp} + exp : int64_t{starting_exp} - exp;
    final_exp = std::clamp<int64_t>(final_exp, INT32_MIN, INT32_MAX);
    return f64_from_parts(positive, sig, static_cast<int32_t>(final_exp), out);
  }

  // Scales the significand by one table power of ten: a single rounding step,
  // whose result is what messages show. Out of range above the largest double.
  bool f64_from_parts(bool positive, uint64_t sig, int32_t exponent, double* out) {
    const auto& pow10 = pow10_table();
    double f = static_cast<double>(sig);
    int64_t e = exponent;
    for (;;) {
      const uint64_t mag = e < 0 ? static_cast<uint64_t>(-e) : static_cast<uint64_t>(e);
      if (mag < pow10.size()) {
        if (e >= 0) {
          f *= pow10[mag];
          if (std::isinf(f)) return error_here(kNumberOutOfRange);
        } else {
          f /= pow10[mag];
        }
        break;
      }
      if (f == 0) break;
      if (e >= 0) return error_here(kNumberOutOfRange);
      f /= 1e308;
      e += 308;
    }
    *out = positive ? f : -f;
    return true;
  }

  // ---- strings --------------------------------------------------------------

  // Four hex digits; a text that ends before four more bytes ends inside the
  // string whatever those bytes are.
  bool decode_hex_escape(uint16_t* out) {
    if (n_ - i_ < 4) {
      i_ = n_;
      return error_here(kEofString);
    }
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(p_[i_++]);
      if (h < 0) return error_here(kInvalidEscape);
      v = (v << 4) | static_cast<uint32_t>(h);
    }
    *out = static_cast<uint16_t>(v);
    return true;
  }

  // The backslash is consumed; appends the decoded character to scratch_.
  bool parse_escape() {
    if (i_ >= n_) return error_here(kEofString);
    const uint8_t c = p_[i_++];
    switch (c) {
      case '"': scratch_ += '"'; return true;
      case '\\': scratch_ += '\\'; return true;
      case '/': scratch_ += '/'; return true;
      case 'b': scratch_ += '\b'; return true;
      case 'f': scratch_ += '\f'; return true;
      case 'n': scratch_ += '\n'; return true;
      case 'r': scratch_ += '\r'; return true;
      case 't': scratch_ += '\t'; return true;
      case 'u': break;
      default: return error_here(kInvalidEscape);
    }
    uint16_t n1;
    if (!decode_hex_escape(&n1)) return false;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error_here(kLoneLeadingSurrogate);
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      append_utf8(scratch_, n1);
      return true;
    }
    // A leading surrogate must be followed by the escape of a trailing one.
    if (i_ >= n_) return error_here(kEofString);
    if (p_[i_++] != '\\') return error_here(kUnexpectedEndOfHexEscape);
    if (i_ >= n_) return error_here(kEofString);
    if (p_[i_++] != 'u') return error_here(kUnexpectedEndOfHexEscape);
    uint16_t n2;
    if (!decode_hex_escape(&n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error_here(kLoneLeadingSurrogate);
    append_utf8(scratch_, ((static_cast<uint32_t>(n1 - 0xD800) << 10) |
                           static_cast<uint32_t>(n2 - 0xDC00)) + 0x10000);
    return true;
  }

  // Advances over string bytes that need no attention (anything but a quote,
  // a backslash or a control character) sixteen at a time while that many
  // remain, noting in *high whether a non-ASCII byte was passed; the byte
  // loop that follows finds the exact stop.
  void skip_plain_string_bytes(bool* high) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    while (n_ - i_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + i_));
      const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max);
      const __m128i special = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
      const unsigned stop = static_cast<unsigned>(_mm_movemask_epi8(special));
      const unsigned non_ascii = static_cast<unsigned>(_mm_movemask_epi8(v));
      if (stop) {
        const unsigned at = static_cast<unsigned>(__builtin_ctz(stop));
        if (non_ascii & ((1u << at) - 1)) *high = true;
        i_ += at;
        return;
      }
      if (non_ascii) *high = true;
      i_ += 16;
    }
#else
    (void)high;
#endif
  }

  // The opening quote is consumed. On success *out is the decoded text, a view
  // into the input when it holds no escape, else into scratch_ (valid until
  // the next string is read).
  bool parse_str(std::string_view* out) {
    size_t start = i_;
    bool copied = false;
    bool high = false;
    for (;;) {
      skip_plain_string_bytes(&high);
      uint8_t cls = kPlain;
      while (i_ < n_ && (cls = kStringClass[p_[i_]]) == kPlain) ++i_;
      if (i_ >= n_) return error_here(kEofString);
      switch (cls) {
        case kHigh:
          high = true;
          ++i_;
          continue;
        case kQuote: {
          const char* base = reinterpret_cast<const char*>(p_);
          if (copied) {
            scratch_.append(base + start, i_ - start);
            *out = scratch_;
          } else {
            *out = std::string_view(base + start, i_ - start);
          }
          ++i_;
          if (high && !valid_utf8(reinterpret_cast<const uint8_t*>(out->data()), out->size())) {
            return error_here(kInvalidCodePoint);
          }
          return true;
        }
        case kBackslash:
          if (!copied) {
            scratch_.clear();
            copied = true;
          }
          scratch_.append(reinterpret_cast<const char*>(p_) + start, i_ - start);
          ++i_;
          if (!parse_escape()) return false;
          start = i_;
          continue;
        default:
          ++i_;
          return error_here(kControlCharacter);
      }
    }
  }

  // A string in a skipped value: escapes are checked for form only and the
  // text is not decoded.
  bool ignore_str() {
    for (;;) {
      bool high_ignored = false;
      skip_plain_string_bytes(&high_ignored);
      uint8_t cls = kPlain;
      while (i_ < n_ && ((cls = kStringClass[p_[i_]]) == kPlain || cls == kHigh)) ++i_;
      if (i_ >= n_) return error_here(kEofString);
      if (cls == kQuote) {
        ++i_;
        return true;
      }
      if (cls != kBackslash) return error_here(kControlCharacter);
      ++i_;
      if (i_ >= n_) return error_here(kEofString);
      const uint8_t c = p_[i_++];
      switch (c) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        case 'u': {
          uint16_t ignored;
          if (!decode_hex_escape(&ignored)) return false;
          break;
        }
        default:
          return error_here(kInvalidEscape);
      }
    }
  }

  // ---- skipping unknown members ---------------------------------------------

  // Number syntax only; the value is not formed.
  bool ignore_integer() {
    const uint8_t c = i_ < n_ ? p_[i_++] : 0;
    if (c == '0') {
      const int next = peek();
      if (next >= '0' && next <= '9') return error_next(kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
      while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
    } else {
      return error_here(kInvalidNumber);
    }
    int next = peek();
    if (next == '.') {
      ++i_;
      const size_t digits_from = i_;
      while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
      if (i_ == digits_from) return error_next(kInvalidNumber);
      next = peek();
    }
    if (next == 'e' || next == 'E') {
      ++i_;
      const int sign = peek();
      if (sign == '+' || sign == '-') ++i_;
      const uint8_t d = i_ < n_ ? p_[i_++] : 0;
      if (d < '0' || d > '9') return error_here(kInvalidNumber);
      while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
    }
    return true;
  }

  // Skips one well-formed value of any kind without recursion; nesting still
  // counts toward the depth limit.
  bool ignore_value() {
    std::array<uint8_t, kMaxDepth> stack;  // open brackets outside `enclosing`
    size_t sp = 0;
    int enclosing = 0;  // the innermost open bracket, or 0
    for (;;) {
      const int c = skip_ws();
      int frame = 0;
      switch (c) {
        case -1: return error_next(kEofValue);
        case 'n': ++i_; if (!parse_ident("ull")) return false; break;
        case 't': ++i_; if (!parse_ident("rue")) return false; break;
        case 'f': ++i_; if (!parse_ident("alse")) return false; break;
        case '-': ++i_; if (!ignore_integer()) return false; break;
        case '"': ++i_; if (!ignore_str()) return false; break;
        case '[':
        case '{':
          if (!enter()) return false;
          if (enclosing) stack[sp++] = static_cast<uint8_t>(enclosing);
          enclosing = 0;
          ++i_;
          frame = c;
          break;
        default:
          if (c >= '0' && c <= '9') {
            if (!ignore_integer()) return false;
            break;
          }
          return error_next(kExpectedValue);
      }
      bool accept_comma;
      if (frame) {
        accept_comma = false;
      } else if (enclosing) {
        accept_comma = true;
        frame = enclosing;
        enclosing = 0;
      } else if (sp) {
        accept_comma = true;
        frame = stack[--sp];
      } else {
        return true;
      }
      for (;;) {
        const int d = skip_ws();
        if (d == ',' && accept_comma) {
          ++i_;
          break;
        }
        const bool closes = (d == ']' && frame == '[') || (d == '}' && frame == '{');
        if (!closes) {
          if (d < 0) return error_next(frame == '[' ? kEofList : kEofObject);
          if (accept_comma) {
            return error_next(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
          }
          break;
        }
        ++i_;
        --depth_;
        if (!sp) return true;
        frame = stack[--sp];
        accept_comma = true;
      }
      if (frame == '{') {
        const int q = skip_ws();
        if (q != '"') return error_next(q < 0 ? kEofObject : kKeyMustBeString);
        ++i_;
        if (!ignore_str()) return false;
        const int colon = skip_ws();
        if (colon != ':') return error_next(colon < 0 ? kEofObject : kExpectedColon);
        ++i_;
      }
      enclosing = frame;
    }
  }

  // ---- containers -----------------------------------------------------------

  // Before a member: whether another one follows. `first` is cleared by the call.
  bool has_next_key(bool* first, bool* more) {
    int c = skip_ws();
    if (c < 0) return error_next(kEofObject);
    if (c == '}') {
      *more = false;
      return true;
    }
    if (*first) {
      *first = false;
      if (c != '"') return error_next(kKeyMustBeString);
    } else if (c == ',') {
      ++i_;
      c = skip_ws();
      if (c == '}') return error_next(kTrailingComma);
      if (c < 0) return error_next(kEofValue);
      if (c != '"') return error_next(kKeyMustBeString);
    } else {
      return error_next(kExpectedObjectCommaOrEnd);
    }
    ++i_;  // the key's opening quote
    *more = true;
    return true;
  }

  bool has_next_element(bool* first, bool* more) {
    int c = skip_ws();
    if (c < 0) return error_next(kEofList);
    if (c == ']') {
      *more = false;
      return true;
    }
    if (*first) {
      *first = false;
    } else if (c == ',') {
      ++i_;
      c = skip_ws();
      if (c == ']') return error_next(kTrailingComma);
      if (c < 0) return error_next(kEofValue);
    } else {
      return error_next(kExpectedListCommaOrEnd);
    }
    *more = true;
    return true;
  }

  bool parse_colon() {
    const int c = skip_ws();
    if (c == ':') {
      ++i_;
      return true;
    }
    return error_next(c < 0 ? kEofObject : kExpectedColon);
  }

  bool end_map() {
    const int c = skip_ws();
    if (c == '}') {
      ++i_;
      return true;
    }
    if (c == ',') return error_next(kTrailingComma);
    return error_next(c < 0 ? kEofObject : kTrailingCharacters);
  }

  bool end_seq() {
    int c = skip_ws();
    if (c == ']') {
      ++i_;
      return true;
    }
    if (c == ',') {
      ++i_;
      c = skip_ws();
      return error_next(c == ']' ? kTrailingComma : kTrailingCharacters);
    }
    return error_next(c < 0 ? kEofList : kTrailingCharacters);
  }

  // After the body of an object or array: on success its end is checked; a
  // body fault of the record as a whole takes the position reached after the
  // closing bracket has been looked for.
  bool finish(bool body_ok, bool is_seq) {
    --depth_;
    if (body_ok) return is_seq ? end_seq() : end_map();
    if (!err_positioned_) {
      const int c = skip_ws();
      if (is_seq) {
        if (c == ']') {
          ++i_;
        } else if (c == ',') {
          ++i_;
          skip_ws();
        }
      } else if (c == '}') {
        ++i_;
      }
      err_index_ = i_;
      err_positioned_ = true;
    }
    return false;
  }

  // The description of the value at the current byte for an invalid-type
  // fault; reads scalars so that their syntax faults come first.
  bool invalid_type_here(std::string_view expected) {
    const int c = peek();
    std::string found;
    switch (c) {
      case 'n':
        ++i_;
        if (!parse_ident("ull")) return false;
        found = "null";
        break;
      case 't':
        ++i_;
        if (!parse_ident("rue")) return false;
        found = "boolean `true`";
        break;
      case 'f':
        ++i_;
        if (!parse_ident("alse")) return false;
        found = "boolean `false`";
        break;
      case '"': {
        ++i_;
        std::string_view s;
        if (!parse_str(&s)) return false;
        found = "string " + render_debug_bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
        break;
      }
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default: {
        Number num;
        if (c == '-') {
          ++i_;
          if (!parse_integer(false, &num)) return false;
        } else if (c >= '0' && c <= '9') {
          if (!parse_integer(true, &num)) return false;
        } else {
          return error_next(kExpectedValue);
        }
        found = num.describe();
        break;
      }
    }
    return error_here(invalid_type(found, expected));
  }

  // ---- typed values ---------------------------------------------------------

  bool read_string_view(std::string_view* out, std::string_view expected = "a string") {
    const int c = skip_ws();
    if (c < 0) return error_next(kEofValue);
    if (c != '"') return invalid_type_here(expected);
    ++i_;
    return parse_str(out);
  }

  bool read_string(std::string* out) {
    std::string_view s;
    if (!read_string_view(&s)) return false;
    out->assign(s);
    return true;
  }

  bool read_number(Number* num, std::string_view expected) {
    const int c = skip_ws();
    if (c < 0) return error_next(kEofValue);
    if (c == '-') {
      ++i_;
      return parse_integer(false, num);
    }
    if (c >= '0' && c <= '9') return parse_integer(true, num);
    return invalid_type_here(expected);
  }

  bool read_u64(uint64_t* out) {
    Number num;
    if (!read_number(&num, "u64")) return false;
    switch (num.kind) {
      case Number::kUnsigned: *out = num.u; return true;
      case Number::kSigned: return error_here(invalid_value(num.describe(), "u64"));
      case Number::kFloat: break;
    }
    return error_here(invalid_type(num.describe(), "u64"));
  }

  bool read_u32(uint32_t* out) {
    Number num;
    if (!read_number(&num, "u32")) return false;
    switch (num.kind) {
      case Number::kUnsigned:
        if (num.u > UINT32_MAX) return error_here(invalid_value(num.describe(), "u32"));
        *out = static_cast<uint32_t>(num.u);
        return true;
      case Number::kSigned: return error_here(invalid_value(num.describe(), "u32"));
      case Number::kFloat: break;
    }
    return error_here(invalid_type(num.describe(), "u32"));
  }

  bool read_string_map(StringMap* out) {
    const int c = skip_ws();
    if (c < 0) return error_next(kEofValue);
    if (c != '{') return invalid_type_here("a map");
    if (!enter()) return false;
    ++i_;
    bool first = true, more = true, ok = true;
    std::string key, value;
    while (ok) {
      if (!(ok = has_next_key(&first, &more)) || !more) break;
      std::string_view k;
      if (!(ok = parse_str(&k))) break;
      key.assign(k);
      if (!(ok = parse_colon()) || !(ok = read_string(&value))) break;
      out->insert_or_assign(std::move(key), std::move(value));
    }
    return finish(ok, false);
  }

  bool read_shape(std::vector<uint64_t>* out) {
    const int c = skip_ws();
    if (c < 0) return error_next(kEofValue);
    if (c != '[') return invalid_type_here("a sequence");
    if (!enter()) return false;
    ++i_;
    bool first = true, more = true, ok = true;
    while (ok) {
      if (!(ok = has_next_element(&first, &more)) || !more) break;
      uint64_t d;
      if (!(ok = read_u64(&d))) break;
      out->push_back(d);
    }
    return finish(ok, true);
  }

  bool read_offsets(uint64_t* begin, uint64_t* end) {
    static constexpr std::string_view kExpected = "an array of length 2";
    const int c = skip_ws();
    if (c < 0) return error_next(kEofValue);
    if (c != '[') return invalid_type_here(kExpected);
    if (!enter()) return false;
    ++i_;
    bool first = true, more = false;
    bool ok = has_next_element(&first, &more) &&
              (more ? read_u64(begin) : fail_record(invalid_length(0, kExpected))) &&
              has_next_element(&first, &more) &&
              (more ? read_u64(end) : fail_record(invalid_length(1, kExpected)));
    return finish(ok, true);
  }

  bool read_variant_name(DType* out) {
    std::string_view s;
    if (!read_string_view(&s, "variant identifier")) return false;
    if (auto t = dtype_from_name(s)) {
      *out = *t;
      return true;
    }
    return error_here("unknown variant `" + std::string(s) + "`, expected " +
                      unknown_dtype_choices());
  }

  // A canonical name, or a one-member object {"NAME": null}.
  bool read_dtype(DType* out) {
    const int c = skip_ws();
    if (c == '"') return read_variant_name(out);
    if (c < 0) return error_next(kEofValue);
    if (c != '{') return error_next(kExpectedValue);
    if (!enter()) return false;
    ++i_;
    if (!read_variant_name(out) || !parse_colon()) return false;
    const int v = skip_ws();
    if (v < 0) return error_next(kEofValue);
    if (v != 'n') return invalid_type_here("unit");
    ++i_;
    if (!parse_ident("ull")) return false;
    --depth_;
    const int close = skip_ws();
    if (close == '}') {
      ++i_;
      return true;
    }
    return error_here(close < 0 ? kEofObject : kExpectedValue);
  }

  // The object form of a record: members in any order, unknown keys skipped
  // (still read as JSON), a known key repeated refused at its second
  // occurrence, then the required fields that never came, in field order.
  template <size_t N, class ReadField>
  bool record_map(const std::string_view (&fields)[N], std::initializer_list<int> required,
                  ReadField read_field) {
    bool have[N] = {};
    bool first = true, more = true;
    for (;;) {
      if (!has_next_key(&first, &more)) return false;
      if (!more) break;
      std::string_view key;
      if (!parse_str(&key)) return false;
      const int f = field_index(fields, key);
      if (f >= 0 && have[f]) return fail_record(backticked("duplicate field", fields[f]));
      if (!parse_colon()) return false;
      if (!(f >= 0 ? read_field(f) : ignore_value())) return false;
      if (f >= 0) have[f] = true;
    }
    for (int f : required) {
      if (!have[f]) return fail_record(backticked("missing field", fields[f]));
    }
    return true;
  }

  bool tensor_info_map(TensorInfo* info) {
    return record_map(kTensorFields, {0, 1, 2}, [&](int f) {
      switch (f) {
        case 0: return read_dtype(&info->dtype);
        case 1: return read_shape(&info->shape);
        case 2: return read_offsets(&info->begin, &info->end);
        default: return read_string_map(&info->metadata);
      }
    });
  }

  bool tensor_info_seq(TensorInfo* info) {
    static constexpr std::string_view kExpected = "struct TensorInfo with 4 elements";
    bool first = true, more = false;
    if (!has_next_element(&first, &more)) return false;
    if (!more) return fail_record(invalid_length(0, kExpected));
    if (!read_dtype(&info->dtype) || !has_next_element(&first, &more)) return false;
    if (!more) return fail_record(invalid_length(1, kExpected));
    if (!read_shape(&info->shape) || !has_next_element(&first, &more)) return false;
    if (!more) return fail_record(invalid_length(2, kExpected));
    if (!read_offsets(&info->begin, &info->end) || !has_next_element(&first, &more)) return false;
    return !more || read_string_map(&info->metadata);
  }

  bool read_tensor_info(TensorInfo* info) {
    const int c = skip_ws();
    if (c < 0) return error_next(kEofValue);
    if (c != '{' && c != '[') return invalid_type_here("struct TensorInfo");
    if (!enter()) return false;
    ++i_;
    const bool ok = c == '{' ? tensor_info_map(info) : tensor_info_seq(info);
    return finish(ok, c == '[');
  }

  bool read_tensors(TensorTable* out) {
    const int c = skip_ws();
    if (c < 0) return error_next(kEofValue);
    if (c != '{') return invalid_type_here("a map");
    if (!enter()) return false;
    ++i_;
    bool first = true, more = true, ok = true;
    const size_t first_entry_at = i_;
    while (ok) {
      if (!(ok = has_next_key(&first, &more)) || !more) break;
      std::string_view k;
      if (!(ok = parse_str(&k))) break;
      std::string name(k);
      TensorInfo info;
      if (!(ok = parse_colon()) || !(ok = read_tensor_info(&info))) break;
      out->insert_or_assign(std::move(name), std::move(info));
      if (out->size() == 1) {
        // Entries tend to be alike: size the table from the first one so a
        // large header does not regrow it (and move every entry) again and
        // again. Capped, as the estimate can be far off.
        constexpr size_t kMinEntryBytes = 32, kMaxReserve = size_t{1} << 16;
        const size_t per_entry = std::max(i_ - first_entry_at, kMinEntryBytes);
        out->reserve(std::min((n_ - i_) / per_entry + 1, kMaxReserve));
      }
    }
    return finish(ok, false);
  }

  bool header_map(Header* h) {
    return record_map(kHeaderFields, {0, 1, 4}, [&](int f) {
      switch (f) {
        case 0: return read_string(&h->format);
        case 1: return read_u32(&h->format_version);
        case 2: return read_string(&h->created_by);
        case 3: return read_string_map(&h->global_metadata);
        default: return read_tensors(&h->tensors);
      }
    });
  }

  bool header_seq(Header* h) {
    static constexpr std::string_view kExpected = "struct Header with 5 elements";
    bool first = true, more = false;
    if (!has_next_element(&first, &more)) return false;
    if (!more) return fail_record(invalid_length(0, kExpected));
    if (!read_string(&h->format) || !has_next_element(&first, &more)) return false;
    if (!more) return fail_record(invalid_length(1, kExpected));
    if (!read_u32(&h->format_version) || !has_next_element(&first, &more)) return false;
    if (more && (!read_string(&h->created_by) || !has_next_element(&first, &more))) return false;
    if (more && (!read_string_map(&h->global_metadata) || !has_next_element(&first, &more))) {
      return false;
    }
    if (!more) return fail_record(invalid_length(4, kExpected));
    return read_tensors(&h->tensors);
  }

  bool read_header(Header* h) {
    const int c = skip_ws();
    if (c < 0) return error_next(kEofValue);
    if (c != '{' && c != '[') return invalid_type_here("struct Header");
    if (!enter()) return false;
    ++i_;
    const bool ok = c == '{' ? header_map(h) : header_seq(h);
    return finish(ok, c == '[');
  }

  bool end() {
    if (skip_ws() >= 0) return error_next(kTrailingCharacters);
    return true;
  }
};

}  // namespace

Result<Header> read_header_text(std::string_view text) { return Reader(text).run(); }

}  // namespace qs
