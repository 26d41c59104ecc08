// Reading the header text straight into Header records in one pass.
//
// Each record kind (the header, a tensor entry, a pair of offsets) is one
// table of fields in declaration order. The table serves both forms a record
// may take: an object, whose members come in any order (unknown keys are read
// as JSON and skipped, a repeated field is refused at its second occurrence,
// then the required fields that never came are reported in table order), and
// an array, whose elements are the fields in table order (an absent optional
// field is left at its default, an absent required one is a short array).
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "format/header.h"
#include "format/json_cursor.h"

namespace qs {
namespace {

using json::Cursor;

template <class T>
struct Field {
  std::string_view name;
  bool required;
  bool (*read)(Cursor&, T&);
};

template <class T, size_t N>
struct Record {
  // What a value of another type is told was expected.
  std::string_view expected;
  // Structs may be objects or arrays; a plain tuple only an array.
  bool is_struct;
  std::array<Field<T>, N> fields;
};

// What a too-short array form is told was expected.
template <class T, size_t N>
std::string length_expected(const Record<T, N>& kind) {
  if (!kind.is_struct) return std::string(kind.expected);
  return std::string(kind.expected) + " with " + std::to_string(N) + " elements";
}

template <class T, size_t N>
bool read_members(Cursor& c, const Record<T, N>& kind, T& out) {
  std::array<bool, N> have{};
  bool first = true, more = true;
  for (;;) {
    if (!c.next_key(&first, &more)) return false;
    if (!more) break;
    std::string_view key;
    if (!c.parse_str(&key)) return false;
    size_t f = 0;
    while (f < N && kind.fields[f].name != key) ++f;
    if (f < N && have[f]) return c.fail_record(json::backticked("duplicate field", kind.fields[f].name));
    if (!c.colon()) return false;
    if (f == N) {
      if (!c.ignore_value()) return false;
      continue;
    }
    if (!kind.fields[f].read(c, out)) return false;
    have[f] = true;
  }
  for (size_t f = 0; f < N; ++f) {
    if (kind.fields[f].required && !have[f]) {
      return c.fail_record(json::backticked("missing field", kind.fields[f].name));
    }
  }
  return true;
}

template <class T, size_t N>
bool read_elements(Cursor& c, const Record<T, N>& kind, T& out) {
  bool first = true, more = true;
  for (size_t f = 0; f < N; ++f) {
    if (!c.next_element(&first, &more)) return false;
    if (more) {
      if (!kind.fields[f].read(c, out)) return false;
    } else if (kind.fields[f].required) {
      return c.fail_record(json::invalid_length(f, length_expected(kind)));
    }
  }
  return true;
}

template <class T, size_t N>
bool read_record(Cursor& c, const Record<T, N>& kind, T& out) {
  int bracket = '[';
  if (!(kind.is_struct ? c.open_any(kind.expected, &bracket) : c.open('[', kind.expected))) {
    return false;
  }
  const bool ok = bracket == '{' ? read_members(c, kind, out) : read_elements(c, kind, out);
  return c.finish(ok, bracket == '[');
}

// ---- field values -----------------------------------------------------------

bool read_string_map(Cursor& c, StringMap& out) {
  std::string key, value;
  return c.read_object("a map", [&](std::string_view k) {
    key.assign(k);
    if (!c.colon() || !c.read_string(&value)) return false;
    // Writers emit keys in order, so the end is the usual place.
    out.insert_or_assign(out.end(), std::move(key), std::move(value));
    return true;
  });
}

bool read_shape(Cursor& c, std::vector<uint64_t>& out) {
  return c.read_array("a sequence", [&] {
    uint64_t d;
    if (!c.read_u64(&d)) return false;
    out.push_back(d);
    return true;
  });
}

const std::string& dtype_choices() {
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

bool read_variant_name(Cursor& c, DType& out) {
  std::string_view s;
  if (!c.read_string_view(&s, "variant identifier")) return false;
  if (auto t = dtype_from_name(s)) {
    out = *t;
    return true;
  }
  return c.error_here("unknown variant `" + std::string(s) + "`, expected " + dtype_choices());
}

// A canonical name, or a one-member object {"NAME": null}.
bool read_dtype(Cursor& c, DType& out) {
  const int ch = c.skip_ws();
  if (ch == '"') return read_variant_name(c, out);
  if (ch < 0) return c.error_next(json::kEofValue);
  if (ch != '{') return c.error_next(json::kExpectedValue);
  if (!c.enter() || !read_variant_name(c, out) || !c.colon()) return false;
  const int v = c.skip_ws();
  if (v < 0) return c.error_next(json::kEofValue);
  if (v != 'n') return c.invalid_type_here("unit");
  c.advance();
  if (!c.parse_ident("ull")) return false;
  c.leave();
  const int close = c.skip_ws();
  if (close == '}') {
    c.advance();
    return true;
  }
  return c.error_here(close < 0 ? json::kEofObject : json::kExpectedValue);
}

struct Offsets {
  uint64_t* begin;
  uint64_t* end;
};

constexpr Record<Offsets, 2> kOffsets{
    "an array of length 2",
    false,
    {{{"begin", true, [](Cursor& c, Offsets& o) { return c.read_u64(o.begin); }},
      {"end", true, [](Cursor& c, Offsets& o) { return c.read_u64(o.end); }}}}};

constexpr Record<TensorInfo, 4> kTensorInfo{
    "struct TensorInfo",
    true,
    {{{"dtype", true, [](Cursor& c, TensorInfo& t) { return read_dtype(c, t.dtype); }},
      {"shape", true, [](Cursor& c, TensorInfo& t) { return read_shape(c, t.shape); }},
      {"data_offsets", true,
       [](Cursor& c, TensorInfo& t) {
         Offsets o{&t.begin, &t.end};
         return read_record(c, kOffsets, o);
       }},
      {"metadata", false,
       [](Cursor& c, TensorInfo& t) { return read_string_map(c, t.metadata); }}}}};

bool read_tensors(Cursor& c, TensorTable& out) {
  const size_t from = c.offset();
  return c.read_object("a map", [&](std::string_view k) {
    std::string name(k);
    TensorInfo info;
    if (!c.colon() || !read_record(c, kTensorInfo, info)) return false;
    out.insert_or_assign(std::move(name), std::move(info));
    if (out.size() == 1) {
      // Entries tend to be alike: size the table from the first one so a
      // large header does not regrow it again and again. Capped, as the
      // estimate can be far off.
      constexpr size_t kMinEntryBytes = 32, kMaxReserve = size_t{1} << 16;
      const size_t per_entry = std::max(c.offset() - from, kMinEntryBytes);
      out.reserve(std::min((c.size() - c.offset()) / per_entry + 1, kMaxReserve));
    }
    return true;
  });
}

constexpr Record<Header, 5> kHeader{
    "struct Header",
    true,
    {{{"format", true, [](Cursor& c, Header& h) { return c.read_string(&h.format); }},
      {"format_version", true,
       [](Cursor& c, Header& h) { return c.read_u32(&h.format_version); }},
      {"created_by", false, [](Cursor& c, Header& h) { return c.read_string(&h.created_by); }},
      {"global_metadata", false,
       [](Cursor& c, Header& h) { return read_string_map(c, h.global_metadata); }},
      {"tensors", true, [](Cursor& c, Header& h) { return read_tensors(c, h.tensors); }}}}};

}  // namespace

Result<Header> read_header_text(std::string_view text) {
  Cursor c(text);
  Header h;
  if (read_record(c, kHeader, h) && c.end()) return h;
  return c.error();
}

}  // namespace qs
