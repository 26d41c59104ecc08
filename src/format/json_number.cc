// Numbers for the JSON cursor: reading them exactly as the messages show
// them, and skipping them when their value is not wanted.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "format/json_cursor.h"

namespace qs::json {
namespace {

// Powers of ten 1e0..1e308, each correctly rounded.
const std::array<double, 309>& pow10_table() {
  // Built once on first use: each entry is strtod's correctly rounded reading of "1e<e>", and
  // 1e308 is the largest power of ten below the double maximum, hence 309 entries.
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
  // to_chars in scientific format with no precision gives the shortest digits that read back to v,
  // for example 0.0125 becomes "1.25e-02".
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
  // from_chars does not accept a leading '+', so it is skipped for positive exponents.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  // Example 0.0125: digits "125", exp10 -2, point -1, giving "0." plus one zero plus "125". 12.5
  // gives point 2 and "12.5"; 1e20 gives point 21 and twenty zeros after "1".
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

bool mul10_overflows(uint64_t v, uint64_t digit) {
  constexpr uint64_t kMax = UINT64_MAX;
  // True when v * 10 + digit exceeds UINT64_MAX: kMax / 10 is 1844674407370955161 and kMax % 10 is
  // 5, so that v with digit 5 still fits and with digit 6 does not.
  return v >= kMax / 10 && (v > kMax / 10 || digit > kMax % 10);
}

}  // namespace

std::string Number::describe() const {
  switch (kind) {
    case kUnsigned: return "integer `" + std::to_string(u) + "`";
    case kSigned: return "integer `" + std::to_string(s) + "`";
    case kFloat: break;
  }
  // Floats are shown in plain decimal without an exponent, as in floating point `0.5`.
  return "floating point `" + plain_decimal(f) + "`";
}

// ---- numbers --------------------------------------------------------------

// The leading '-' (if any) is consumed.
bool Cursor::parse_integer(bool positive, Number* out) {
  if (i_ >= n_) return error_here(kEofValue);
  const uint8_t c = p_[i_++];
  if (c == '0') {
    const int next = peek();
    // A leading zero followed by a digit is refused, as in "012"; the fault is positioned just
    // after the second digit.
    if (next >= '0' && next <= '9') return error_next(kInvalidNumber);
    return parse_number(positive, 0, out);
  }
  // The first byte is consumed before it is tested, so the fault is positioned just after it.
  if (c < '1' || c > '9') return error_here(kInvalidNumber);
  uint64_t sig = c - '0';
  while (i_ < n_) {
    const uint8_t d = p_[i_];
    if (d < '0' || d > '9') break;
    // At the digit that would overflow, the number becomes a float, and that digit and the rest
    // are counted as powers of ten. Example: 18446744073709551616 keeps sig 1844674407370955161
    // with exponent 1.
    if (mul10_overflows(sig, d - '0')) {
      out->kind = Number::kFloat;
      return parse_long_integer(positive, sig, &out->f);
    }
    ++i_;
    sig = sig * 10 + (d - '0');
  }
  return parse_number(positive, sig, out);
}

bool Cursor::parse_number(bool positive, uint64_t sig, Number* out) {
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
    // 0 - sig wraps, and as int64 it is negative exactly for sig 1..2^63. 2^63 gives INT64_MIN and
    // kSigned; 2^63 + 1 wraps to 2^63 - 1 and becomes a float; sig 0 gives -0.0, so "-0" is a
    // float.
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
bool Cursor::parse_long_integer(bool positive, uint64_t sig, double* out) {
  int64_t exponent = 0;
  for (;;) {
    const int c = peek();
    if (c >= '0' && c <= '9') {
      ++i_;
      // The exponent saturates at INT32_MAX instead of overflowing.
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

bool Cursor::parse_decimal(bool positive, uint64_t sig, int32_t exp_before, double* out) {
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
    // Each fraction digit lowers the exponent by one: "1.25" ends with sig 125 and exponent -2.
    --exp_after;
  }
  // A point with no digit after it is an invalid number, or EOF when the text ends there.
  if (exp_after == 0) {
    return error_next(i_ < n_ ? kInvalidNumber : kEofValue);
  }
  const int e = peek();
  if (e == 'e' || e == 'E') return parse_exponent(positive, sig, exp_before + exp_after, out);
  return f64_from_parts(positive, sig, exp_before + exp_after, out);
}

bool Cursor::parse_exponent(bool positive, uint64_t sig, int32_t starting_exp, double* out) {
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
    // INT32_MAX / 10 is 214748364 and INT32_MAX % 10 is 7, so the test fires on the digit that
    // would pass INT32_MAX.
    if (exp >= INT32_MAX / 10 && (exp > INT32_MAX / 10 || digit > INT32_MAX % 10)) {
      // An exponent this large either overflows or underflows to zero.
      if (sig != 0 && positive_exp) return error_here(kNumberOutOfRange);
      while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
      *out = positive ? 0.0 : -0.0;
      return true;
    }
    exp = exp * 10 + digit;
  }
  // The sum is taken in 64 bits and clamped to the int32 range so that adding the earlier exponent
  // cannot overflow. Example: "1.25e3" gives -2 + 3 = 1, that is, 125 * 10.
  int64_t final_exp = positive_exp ? int64_t{starting_exp} + exp : int64_t{starting_exp} - exp;
  final_exp = std::clamp<int64_t>(final_exp, INT32_MIN, INT32_MAX);
  return f64_from_parts(positive, sig, static_cast<int32_t>(final_exp), out);
}

// Scales the significand by one table power of ten: a single rounding step,
// whose result is what messages show. Out of range above the largest double.
bool Cursor::f64_from_parts(bool positive, uint64_t sig, int32_t exponent, double* out) {
  const auto& pow10 = pow10_table();
  // sig is converted to double first; above 2^53 this conversion already rounds.
  double f = static_cast<double>(sig);
  int64_t e = exponent;
  for (;;) {
    const uint64_t mag = e < 0 ? static_cast<uint64_t>(-e) : static_cast<uint64_t>(e);
    // For exponents beyond the table, zero stays zero, positive ones are out of range, and
    // negative ones are divided by 1e308 and retried. Example: exponent -320 divides by 1e308 and
    // then by 1e12.
    if (mag < pow10.size()) {
      if (e >= 0) {
        f *= pow10[mag];
        // Multiplying past the largest double gives infinity, which is reported as out of range;
        // division underflows toward zero with no fault.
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

// Number syntax only, for skipped values; the value is not formed.
bool Cursor::ignore_integer() {
  // A missing first byte reads as 0 and is refused like any non-digit. Only syntax is checked, so
  // no out-of-range fault comes from here.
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
    // A point must be followed by at least one digit, as in parse_decimal.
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

// ---- numbers as values -----------------------------------------------------

bool Cursor::read_number(Number* num, std::string_view expected) {
  const int c = skip_ws();
  if (c < 0) return error_next(kEofValue);
  if (c == '-') {
    ++i_;
    return parse_integer(false, num);
  }
  if (c >= '0' && c <= '9') return parse_integer(true, num);
  return invalid_type_here(expected);
}

bool Cursor::read_u64(uint64_t* out) {
  // Plain digits that cannot overflow, ended by a byte that cannot continue a
  // number, are the common case; anything else takes the general path from
  // the same place.
  if (skip_ws() >= '0' && peek() <= '9') {
    // At most 19 digits are read: 9999999999999999999 is below UINT64_MAX, so v cannot overflow.
    const size_t limit = std::min(n_, i_ + 19);
    size_t j = i_;
    uint64_t v = 0;
    while (j < limit && p_[j] >= '0' && p_[j] <= '9') v = v * 10 + (p_[j++] - '0');
    // The fast result stands only when a byte follows that cannot continue the number: not a
    // twentieth digit, not '.', not 'e' or 'E' (x | 0x20 folds the case), and no leading zero
    // unless the number is just "0". Example: "42," gives 42 with i_ at the comma, while "007" and
    // a number at the very end of the text take the general path.
    const bool plain = j < n_ && (p_[j] < '0' || p_[j] > '9') && p_[j] != '.' &&
                       (p_[j] | 0x20) != 'e' && (p_[i_] != '0' || j == i_ + 1);
    if (plain) {
      i_ = j;
      *out = v;
      return true;
    }
  }
  Number num;
  if (!read_number(&num, "u64")) return false;
  switch (num.kind) {
    case Number::kUnsigned: *out = num.u; return true;
    // A negative integer is a wrong value and a float a wrong type: "-1" gives "invalid value:
    // integer `-1`, expected u64".
    case Number::kSigned: return error_here(invalid_value(num.describe(), "u64"));
    case Number::kFloat: break;
  }
  return error_here(invalid_type(num.describe(), "u64"));
}

bool Cursor::read_u32(uint32_t* out) {
  Number num;
  if (!read_number(&num, "u32")) return false;
  switch (num.kind) {
    case Number::kUnsigned:
      // Example: 4294967296 gives "invalid value: integer `4294967296`, expected u32".
      if (num.u > UINT32_MAX) return error_here(invalid_value(num.describe(), "u32"));
      *out = static_cast<uint32_t>(num.u);
      return true;
    case Number::kSigned: return error_here(invalid_value(num.describe(), "u32"));
    case Number::kFloat: break;
  }
  return error_here(invalid_type(num.describe(), "u32"));
}

}  // namespace qs::json
