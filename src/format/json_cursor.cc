/*
 * Implements the out-of-line parts of the JSON cursor: recording and reporting errors, scanning
 * whitespace and literals, decoding strings, skipping unwanted values without recursion, checking
 * container brackets and commas, and building invalid-type messages. All members share the read
 * index i_, the nesting count depth_, the scratch_ buffer and one recorded error. Each failing
 * member records its fault and returns false, so callers pass failure up with a plain return. A
 * container is read as open(), then next_item() before each member, then finish(), which leaves
 * the level and checks the closing bracket. A string view may point into scratch_, which is
 * rebuilt when a later string with an escape is decoded.
 */
#include "format/json_cursor.h"

#include <array>
#include <cstring>

#include "base/utf8.h"

namespace qs::json {
namespace {

// Byte classes inside a string: plain, end quote, escape, control, non-ASCII.
enum : uint8_t { kPlain = 0, kQuote, kBackslash, kControl, kHigh };

// Builds the table at compile time so the per-byte string scan is one lookup; quote and backslash
// are set after the range pass and override the plain class they got there.
constexpr std::array<uint8_t, 256> make_string_classes() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    // Example: 0x1F is control, 0x20 plain, 0x80 and up high; DEL (0x7F) stays plain, since JSON
    // allows it unescaped.
    t[c] = c < 0x20 ? kControl : c >= 0x80 ? kHigh : kPlain;
  }
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  return t;
}
constexpr std::array<uint8_t, 256> kStringClass = make_string_classes();

// The value of one hex digit in either case, or -1 for anything else: 'b' and 'B' both give 11.
constexpr int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict UTF-8 (see utf8_lead), with a fast pass over ASCII runs.
bool valid_utf8(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      // memcpy loads the eight bytes with no alignment requirement; the mask tests the top bit of
      // each, so any non-ASCII byte ends the block pass and the byte checks below find it.
      std::memcpy(&w, s + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    // Only reached with a tail shorter than eight bytes or a non-ASCII byte within the next eight.
    if (i >= n) break;
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const Utf8Lead lead = utf8_lead(s[i]);
    const size_t need = lead.continuations;
    // need is the lead's continuation count from utf8_lead; zero marks a byte that cannot start a
    // sequence. The second test refuses a sequence cut off by the end: with need 2 and only the
    // lead and one more byte left, n - i is 2 and the text is refused.
    if (need == 0 || n - i <= need) return false;
    // The first continuation must lie in the lead's own lo..hi range; the later ones only need the
    // 10xxxxxx form checked below.
    if (s[i + 1] < lead.lo || s[i + 1] > lead.hi) return false;
    for (size_t j = 2; j <= need; ++j) {
      if ((s[i + j] & 0xC0) != 0x80) return false;
    }
    i += need + 1;
  }
  return true;
}

// "{what}{found}, expected {expected}"
std::string found_expected(std::string_view what, std::string_view found,
                           std::string_view expected) {
  // Example: "invalid type: ", "integer `5`" and "a string" give "invalid type: integer `5`,
  // expected a string".
  std::string m(what);
  m += found;
  m += ", expected ";
  m += expected;
  return m;
}

}  // namespace

std::string invalid_type(std::string_view found, std::string_view expected) {
  return found_expected("invalid type: ", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return found_expected("invalid value: ", found, expected);
}

std::string invalid_length(size_t count, std::string_view expected) {
  // The count follows with no colon: 3 and "a list of 2" give "invalid length 3, expected a list
  // of 2".
  return found_expected("invalid length ", std::to_string(count), expected);
}

std::string backticked(std::string_view what, std::string_view name) {
  std::string m(what);
  m += " `";
  m += name;
  m += '`';
  return m;
}
// ---- errors ---------------------------------------------------------------

bool Cursor::fail_at(std::string_view msg, size_t index) {
  // Each call replaces any earlier error, so the last one recorded is what error() reports;
  // returning false lets callers write return fail_at(...).
  err_msg_.assign(msg);
  err_index_ = index;
  err_positioned_ = true;
  return false;
}

bool Cursor::fail_record(std::string msg) {
  err_msg_ = std::move(msg);
  // No index is stored: error() falls back to the current offset, unless finish() fixes a position
  // first.
  err_positioned_ = false;
  return false;
}

QsError Cursor::error() const {
  const size_t idx = err_positioned_ ? err_index_ : i_;
  size_t line_start = 0;
  uint64_t line = 1;
  for (size_t k = 0; k < idx; ++k) {
    if (p_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return QsError::malformed(detail::json_error(err_msg_, line, idx - line_start));
}

// ---- scanning ---------------------------------------------------------------

int Cursor::skip_ws_run() {
#if defined(__SSE2__)
  // Sixteen bytes at a time: the first byte that is not whitespace.
  const __m128i space = _mm_set1_epi8(' '), newline = _mm_set1_epi8('\n');
  const __m128i tab = _mm_set1_epi8('\t'), cr = _mm_set1_epi8('\r');
  // Each pass compares sixteen bytes with the four whitespace bytes; the inverted movemask has one
  // bit per non-whitespace byte, and its lowest set bit is the first of them. Example: three
  // spaces then '{' leave bit 3 lowest, so i_ advances by 3 and '{' is returned.
  while (n_ - i_ >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + i_));
    const __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, newline)),
                                    _mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, cr)));
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(ws)) & 0xFFFFu;
    if (other) {
      i_ += static_cast<unsigned>(__builtin_ctz(other));
      return p_[i_];
    }
    i_ += 16;
  }
#endif
  // Handles a tail of fewer than sixteen bytes, or every byte without SSE2; at the end i_ equals
  // n_ and -1 is returned.
  while (i_ < n_) {
    const uint8_t c = p_[i_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++i_;
  }
  return -1;
}

bool Cursor::parse_ident(const char* rest) {
  for (; *rest; ++rest) {
    if (i_ >= n_) return error_here(kEofValue);
    // i_ moves past the mismatching byte before the fault, so the position names the byte just
    // after it.
    if (p_[i_++] != static_cast<uint8_t>(*rest)) return error_here(kExpectedIdent);
  }
  return true;
}

// ---- strings --------------------------------------------------------------

// Four hex digits; a text that ends before four more bytes ends inside the
// string whatever those bytes are.
bool Cursor::decode_hex_escape(uint16_t* out) {
  // Moving i_ to the end places the fault at the end of the text.
  if (n_ - i_ < 4) {
    i_ = n_;
    return error_here(kEofString);
  }
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(p_[i_++]);
    // The bad digit is already consumed, so the fault is positioned just after it.
    if (h < 0) return error_here(kInvalidEscape);
    // Example: "00e9" builds 0xE9.
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  *out = static_cast<uint16_t>(v);
  return true;
}

// The backslash is consumed; appends the decoded character to scratch_.
bool Cursor::parse_escape() {
  if (i_ >= n_) return error_here(kEofString);
  const uint8_t c = p_[i_++];
  // Each simple escape appends one byte to scratch_; only 'u' goes on to the hex path.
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
  // A trailing-surrogate value on its own is refused. A value outside both D800..DBFF and
  // DC00..DFFF is a complete code point and is appended as UTF-8.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error_here(kLoneLeadingSurrogate);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(scratch_, n1);
    return true;
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  if (i_ >= n_) return error_here(kEofString);
  // After a leading surrogate the next bytes must be a literal backslash and 'u' with four hex
  // digits; each byte is consumed before it is tested.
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
void Cursor::skip_plain_string_bytes(bool* high) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  while (n_ - i_ >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + i_));
    // max_epu8 with 0x1F equals 0x1F exactly for bytes 0x00..0x1F, which flags control bytes
    // without signed compares; the movemask of v itself collects the top bits, that is, the
    // non-ASCII bytes.
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max);
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    const unsigned stop = static_cast<unsigned>(_mm_movemask_epi8(special));
    const unsigned non_ascii = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (stop) {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(stop));
      // Only non-ASCII bytes before the stop count, and the mask (1 << at) - 1 keeps those bit
      // positions. A stop at bit 0 leaves i_ unchanged.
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
bool Cursor::parse_str_general(std::string_view* out) {
  // start is where the run of raw bytes not yet copied begins; copied turns true at the first
  // escape, and from then on the result is assembled in scratch_.
  size_t start = i_;
  bool copied = false;
  bool high = false;
  for (;;) {
    skip_plain_string_bytes(&high);
    uint8_t cls = kPlain;
    while (i_ < n_ && (cls = kStringClass[p_[i_]]) == kPlain) ++i_;
    if (i_ >= n_) return error_here(kEofString);
    switch (cls) {
      // Non-ASCII bytes are passed here and checked only once the whole string is known.
      case kHigh:
        high = true;
        ++i_;
        continue;
      case kQuote: {
        const char* base = reinterpret_cast<const char*>(p_);
        // With escapes, the raw run since the last escape is appended so that scratch_ holds the
        // full decoded text.
        if (copied) {
          scratch_.append(base + start, i_ - start);
          *out = scratch_;
        } else {
          *out = std::string_view(base + start, i_ - start);
        }
        ++i_;
        // UTF-8 is validated only when a raw non-ASCII byte was seen, so text made only of ASCII
        // and escapes skips the check. The fault is positioned just after the closing quote.
        if (high && !valid_utf8(reinterpret_cast<const uint8_t*>(out->data()), out->size())) {
          return error_here(kInvalidCodePoint);
        }
        return true;
      }
      case kBackslash:
        if (!copied) {
          // scratch_ is cleared only at a string's first escape, and that clearing is what ends
          // the life of a view into it from an earlier string.
          scratch_.clear();
          copied = true;
        }
        scratch_.append(reinterpret_cast<const char*>(p_) + start, i_ - start);
        ++i_;
        if (!parse_escape()) return false;
        start = i_;
        continue;
      default:
        // The control byte is consumed so that the position names the byte after it.
        ++i_;
        return error_here(kControlCharacter);
    }
  }
}

// A string in a skipped value: escapes are checked for form only and the
// text is not decoded.
bool Cursor::ignore_str() {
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
        // Only the four hex digits are checked; surrogate pairing is not, because nothing is
        // decoded.
        if (!decode_hex_escape(&ignored)) return false;
        break;
      }
      default:
        return error_here(kInvalidEscape);
    }
  }
}

// ---- skipping unknown members ---------------------------------------------

// Skips one well-formed value of any kind without recursion; nesting still
// counts toward the depth limit.
bool Cursor::ignore_value() {
  // stack holds the outer open brackets; enclosing is the container whose next value is being
  // read, or 0 for the top-level value. enter() fails before sp could pass kMaxDepth.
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
        // Opening a container pushes the one it sits in, if any. The outermost container skipped
        // is never pushed, so an empty stack at a close means the whole value is done.
        if (enclosing) stack[sp++] = static_cast<uint8_t>(enclosing);
        enclosing = 0;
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
    // Right after an opening bracket only a close or a first value may follow; after a value
    // inside a container a comma may follow too. A scalar with no container around it is the whole
    // value.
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
      // After a comma, frame stays the container that the next value belongs to.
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
        // Just after an opening bracket, any byte other than the close starts the first value.
        break;
      }
      // A close consumes the bracket and leaves one level, then the loop looks for a comma or
      // close of the outer container. Example: in [{"a":1}] the '}' pops '[', and the ']' that
      // follows returns true.
      ++i_;
      --depth_;
      if (!sp) return true;
      frame = stack[--sp];
      accept_comma = true;
    }
    // In an object each value is preceded by a string key and a colon.
    if (frame == '{') {
      const int q = skip_ws();
      if (q != '"') return error_next(q < 0 ? kEofObject : kKeyMustBeString);
      ++i_;
      if (!ignore_str()) return false;
      const int colon = skip_ws();
      if (colon != ':') return error_next(colon < 0 ? kEofObject : kExpectedColon);
      ++i_;
    }
    // The next iteration reads a value that belongs to frame.
    enclosing = frame;
  }
}

// ---- containers -----------------------------------------------------------

bool Cursor::next_item(bool is_object, bool* first, bool* more) {
  const int close = is_object ? '}' : ']';
  int c = skip_ws();
  if (c < 0) return error_next(is_object ? kEofObject : kEofList);
  // The closing bracket is left unconsumed; finish() consumes it.
  if (c == close) {
    *more = false;
    return true;
  }
  if (!*first) {
    // After the first item a comma must come first, and a close right after it is a trailing
    // comma, as in [1,].
    if (c != ',') return error_next(is_object ? kExpectedObjectCommaOrEnd : kExpectedListCommaOrEnd);
    ++i_;
    c = skip_ws();
    if (c == close) return error_next(kTrailingComma);
    if (c < 0) return error_next(kEofValue);
  }
  *first = false;
  if (is_object) {
    if (c != '"') return error_next(kKeyMustBeString);
    ++i_;  // the key's opening quote
  }
  *more = true;
  return true;
}

bool Cursor::colon_fault() {
  // The fault is EOF when no byte is left, else the expected-colon message at the byte found.
  return error_next(peek() < 0 ? kEofObject : kExpectedColon);
}

bool Cursor::open_fault(int c, std::string_view expected) {
  // At the end of the text the fault is EOF; otherwise invalid_type_here describes the value
  // found.
  return c < 0 ? error_next(kEofValue) : invalid_type_here(expected);
}

bool Cursor::finish(bool body_ok, bool is_array) {
  // The level is left on both paths, so a caller needs no leave() of its own after finish().
  --depth_;
  if (body_ok) {
    int c = skip_ws();
    if (c == (is_array ? ']' : '}')) {
      ++i_;
      return true;
    }
    // A comma means the body ended before the container did. For an array the comma is consumed,
    // and a following ']' makes it a trailing comma while any other byte gives trailing
    // characters; for an object it is a trailing comma at once.
    if (c == ',') {
      if (!is_array) return error_next(kTrailingComma);
      ++i_;
      c = skip_ws();
      return error_next(c == ']' ? kTrailingComma : kTrailingCharacters);
    }
    if (c < 0) return error_next(is_array ? kEofList : kEofObject);
    return error_next(kTrailingCharacters);
  }
  // A positioned error keeps its index. A record fault is placed after the whitespace and the
  // closing bracket, or for an array after a comma and its whitespace, so that it names the
  // container's end.
  if (!err_positioned_) {
    const int c = skip_ws();
    if (is_array) {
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

bool Cursor::end() {
  // Any byte other than whitespace left after the document is reported as trailing characters.
  if (skip_ws() >= 0) return error_next(kTrailingCharacters);
  return true;
}

// The description of the value at the current byte for an invalid-type
// fault; reads scalars so that their syntax faults come first.
bool Cursor::invalid_type_here(std::string_view expected) {
  // Scalars are consumed so that a malformed literal, string or number reports its own syntax
  // fault; brackets are not consumed, so a container fault is positioned at the bracket.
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
      // Number::describe gives for example "integer `-3`"; with expected "a string" the message
      // reads "invalid type: integer `-3`, expected a string".
      found = num.describe();
      break;
    }
  }
  return error_here(invalid_type(found, expected));
}

}  // namespace qs::json
