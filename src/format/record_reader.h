// The pieces of the one-pass header reader that every header kind shares:
// records (a table of fields read from an object or an array), string maps,
// shapes, enumeration names and offset pairs, all driven over one
// json::Cursor. The quillstore header reader (header_reader.cc) and the
// safetensors one (safetensors.cc) are built from them, so both read JSON
// alike and report its faults with the same texts.
//
// Each record kind is one table of fields in declaration order. The table
// serves both forms a record may take: an object, whose members come in any
// order (unknown keys are read as JSON and skipped, a repeated field is
// refused at its second occurrence, then the required fields that never came
// are reported in table order), and an array, whose elements are the fields
// in table order (an absent optional field is left at its default, an absent
// required one is a short array).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/json_cursor.h"
#include "format/string_map.h"

namespace qs::records {

// The cursor plus buffers reused from one record to the next, so that a map
// or a shape costs one allocation of its final size.
struct Reader {
  explicit Reader(std::string_view text) : c(text) {}
  json::Cursor c;
  std::string map_text;  // the decoded keys and values of the map being read
  std::vector<std::array<size_t, 3>> map_spans;  // per entry: start, key size, value size
  std::vector<uint64_t> dims;
};

template <class T>
struct Field {
  std::string_view name;
  bool required;
  bool (*read)(Reader&, T&);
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

// The first byte tells field names apart before a full comparison.
inline bool same_name(std::string_view field, std::string_view key) {
  return field.size() == key.size() && !key.empty() && field[0] == key[0] && field == key;
}

template <class T, size_t N>
bool read_members(Reader& r, const Record<T, N>& kind, T& out) {
  json::Cursor& c = r.c;
  std::array<bool, N> have{};
  bool first = true, more = true;
  for (;;) {
    if (!c.next_key(&first, &more)) return false;
    if (!more) break;
    std::string_view key;
    if (!c.parse_str(&key)) return false;
    size_t f = 0;
    while (f < N && !same_name(kind.fields[f].name, key)) ++f;
    if (f < N && have[f]) return c.fail_record(json::backticked("duplicate field", kind.fields[f].name));
    if (!c.colon()) return false;
    if (f == N) {
      if (!c.ignore_value()) return false;
      continue;
    }
    if (!kind.fields[f].read(r, out)) return false;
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
bool read_elements(Reader& r, const Record<T, N>& kind, T& out) {
  json::Cursor& c = r.c;
  bool first = true, more = true;
  for (size_t f = 0; f < N; ++f) {
    if (!c.next_element(&first, &more)) return false;
    if (more) {
      if (!kind.fields[f].read(r, out)) return false;
    } else if (kind.fields[f].required) {
      return c.fail_record(json::invalid_length(f, length_expected(kind)));
    }
  }
  return true;
}

template <class T, size_t N>
bool read_record(Reader& r, const Record<T, N>& kind, T& out) {
  json::Cursor& c = r.c;
  int bracket = '[';
  if (!(kind.is_struct ? c.open_any(kind.expected, &bracket) : c.open('[', kind.expected))) {
    return false;
  }
  const bool ok = bracket == '{' ? read_members(r, kind, out) : read_elements(r, kind, out);
  return c.finish(ok, bracket == '[');
}

// ---- field values -----------------------------------------------------------

inline bool read_string_map(Reader& r, StringMap& out) {
  json::Cursor& c = r.c;
  r.map_text.clear();
  r.map_spans.clear();
  const bool ok = c.read_object("a map", [&](std::string_view k) {
    // The key's text may live in the cursor's buffer, which the value reuses.
    const size_t start = r.map_text.size();
    r.map_text.append(k);
    std::string_view v;
    if (!c.colon() || !c.read_string_view(&v)) return false;
    r.map_text.append(v);
    r.map_spans.push_back({start, k.size(), v.size()});
    return true;
  });
  if (!ok) return false;
  const std::string_view text = r.map_text;
  std::vector<StringMap::value_type> items;
  items.reserve(r.map_spans.size());
  for (const auto& [start, key_size, value_size] : r.map_spans) {
    items.emplace_back(text.substr(start, key_size), text.substr(start + key_size, value_size));
  }
  out.assign(std::move(items));
  return true;
}

inline bool read_shape(Reader& r, std::vector<uint64_t>& out) {
  json::Cursor& c = r.c;
  r.dims.clear();
  const bool ok = c.read_array("a sequence", [&] {
    uint64_t d;
    if (!c.read_u64(&d)) return false;
    r.dims.push_back(d);
    return true;
  });
  if (ok) out.assign(r.dims.begin(), r.dims.end());
  return ok;
}

// A unit variant of an enumeration: its name as a string, or a one-member
// object {"NAME": null}, the two forms the header's JSON reader has always
// taken. `find` sets the value for a known name and returns false for any
// other; `choices` is the "one of `A`, `B`" text its error lists.
template <class Find>
bool read_variant_name(json::Cursor& c, Find find, const std::string& (*choices)()) {
  std::string_view s;
  if (!c.read_string_view(&s, "variant identifier")) return false;
  if (find(s)) return true;
  return c.error_here("unknown variant `" + std::string(s) + "`, expected " + choices());
}

template <class Find>
bool read_unit_variant(json::Cursor& c, Find find, const std::string& (*choices)()) {
  const int ch = c.skip_ws();
  if (ch == '"') return read_variant_name(c, find, choices);
  if (ch < 0) return c.error_next(json::kEofValue);
  if (ch != '{') return c.error_next(json::kExpectedValue);
  if (!c.enter() || !read_variant_name(c, find, choices) || !c.colon()) return false;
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

inline constexpr Record<Offsets, 2> kOffsets{
    "an array of length 2",
    false,
    {{{"begin", true, [](Reader& r, Offsets& o) { return r.c.read_u64(o.begin); }},
      {"end", true, [](Reader& r, Offsets& o) { return r.c.read_u64(o.end); }}}}};

}  // namespace qs::records
