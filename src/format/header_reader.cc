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
#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "format/header.h"
#include "format/json_cursor.h"

namespace qs {
namespace {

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
bool same_name(std::string_view field, std::string_view key) {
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

bool read_string_map(Reader& r, StringMap& out) {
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

bool read_shape(Reader& r, std::vector<uint64_t>& out) {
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

bool read_variant_name(json::Cursor& c, DType& out) {
  std::string_view s;
  if (!c.read_string_view(&s, "variant identifier")) return false;
  if (auto t = dtype_from_name(s)) {
    out = *t;
    return true;
  }
  return c.error_here("unknown variant `" + std::string(s) + "`, expected " + dtype_choices());
}

// A canonical name, or a one-member object {"NAME": null}.
bool read_dtype(Reader& r, DType& out) {
  json::Cursor& c = r.c;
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
    {{{"begin", true, [](Reader& r, Offsets& o) { return r.c.read_u64(o.begin); }},
      {"end", true, [](Reader& r, Offsets& o) { return r.c.read_u64(o.end); }}}}};

constexpr Record<TensorInfo, 4> kTensorInfo{
    "struct TensorInfo",
    true,
    {{{"dtype", true, [](Reader& r, TensorInfo& t) { return read_dtype(r, t.dtype); }},
      {"shape", true, [](Reader& r, TensorInfo& t) { return read_shape(r, t.shape); }},
      {"data_offsets", true,
       [](Reader& r, TensorInfo& t) {
         Offsets o{&t.begin, &t.end};
         return read_record(r, kOffsets, o);
       }},
      {"metadata", false,
       [](Reader& r, TensorInfo& t) { return read_string_map(r, t.metadata); }}}}};

// One entry, its key's opening quote consumed. The entries read from `from`
// on are followed by others up to `until` (for sizing the table).
bool read_entry(Reader& r, TensorTable& out, size_t from, size_t until) {
  json::Cursor& c = r.c;
  std::string_view k;
  if (!c.parse_str(&k)) return false;
  std::string name(k);
  const uint64_t hash = out.hash_of(name);
  TensorInfo info;
  if (!c.colon() || !read_record(r, kTensorInfo, info)) return false;
  out.insert_or_assign(std::move(name), std::move(info), hash);
  if (out.size() == 1) {
    // Entries tend to be alike: size the table from the first one so a
    // large header does not regrow (and move) it again and again. Capped,
    // as the estimate can be far off: at one entry per 128 bytes of text
    // the table's slots take at most half a byte per byte of text.
    constexpr size_t kMinEntryBytes = 32;
    const size_t per_entry = std::max(c.offset() - from, kMinEntryBytes);
    const size_t rest = until > c.offset() ? until - c.offset() : 0;
    out.reserve(std::min(rest / per_entry + 1, rest / (4 * kMinEntryBytes) + 1));
  }
  return true;
}

// How far a part of the entries got.
enum class PartEnd : uint8_t {
  Failed,   // a fault, recorded in the cursor
  Stopped,  // an entry ended exactly at the part's stop
  Closed,   // the tensors object's closing brace is next
  Dropped,  // no longer needed
};

// Entries from the cursor on: the first of the object when `first`, else
// the one after the comma the cursor is at. Goes on until the object's
// closing brace, or stops where an entry ends exactly at `stop`. Once past
// `stop` it tells the parts after it, from `dropped` on, that their start
// was no entry's end.
PartEnd read_entries(Reader& r, TensorTable& out, bool first, size_t stop, size_t index,
                     std::atomic<size_t>* dropped) {
  json::Cursor& c = r.c;
  const size_t from = c.offset();
  bool more = true;
  for (;;) {
    if (dropped && index >= dropped->load(std::memory_order_relaxed)) return PartEnd::Dropped;
    if (!c.next_key(&first, &more)) return PartEnd::Failed;
    if (!more) return PartEnd::Closed;
    // This part's own share sizes its table; the first part's table takes
    // every later part's entries, so it is sized for all of them.
    if (!read_entry(r, out, from, index == 0 ? c.size() : std::min(stop, c.size())))
      return PartEnd::Failed;
    if (c.offset() == stop) return PartEnd::Stopped;
    if (c.offset() > stop && dropped) {
      size_t d = dropped->load();
      while (d > index + 1 && !dropped->compare_exchange_weak(d, index + 1)) {
      }
    }
  }
}

// Large headers have their entries read in parts, one thread each. A part
// starts where an entry ends in the indented text this format's writers
// produce: its closing brace alone on a line indented by four spaces and
// the next key on the line after. A raw line break is never inside a JSON
// string, so that guess is almost always right, but it is trusted only once
// the part before it, itself started where the one before it ended, has
// ended an entry exactly there; otherwise that part reads on to the end and
// the later ones are dropped. The table and the first fault are exactly
// those of one pass.
constexpr std::string_view kEntryEnd = "\n    },\n    \"";
constexpr size_t kPartBytes = size_t{1} << 20;  // the least text worth a thread
constexpr size_t kMaxParts = 8;

// Where the parts after the first start: the offset of the comma after an
// entry's closing brace. None when the text is too short to share.
std::vector<size_t> part_starts(std::string_view text, size_t from) {
  const size_t n = text.size() - from;
  const size_t parts =
      std::min({size_t{std::max(1u, std::thread::hardware_concurrency())}, n / kPartBytes,
                kMaxParts});
  std::vector<size_t> starts;
  for (size_t k = 1; k < parts; ++k) {
    const size_t at = text.find(kEntryEnd, std::max(from + n / parts * k,
                                                    starts.empty() ? from : starts.back()));
    if (at == std::string_view::npos) break;
    starts.push_back(at + 6);  // the comma after the brace
  }
  return starts;
}

struct Part {
  explicit Part(std::string_view text) : reader(text) {}
  Reader reader;
  TensorTable table;
  PartEnd end = PartEnd::Dropped;
  std::exception_ptr thrown;
  std::thread thread;
};

bool read_tensors(Reader& r, TensorTable& out) {
  json::Cursor& c = r.c;
  if (!c.open('{', "a map")) return false;
  const std::string_view text(reinterpret_cast<const char*>(c.data()), c.size());
  const std::vector<size_t> starts = part_starts(text, c.offset());
  if (starts.empty()) {
    return c.finish(read_entries(r, out, true, std::string_view::npos, 0, nullptr) ==
                        PartEnd::Closed,
                    false);
  }
  // Part 0 is this thread's; part k > 0 starts at starts[k - 1].
  std::atomic<size_t> dropped{starts.size() + 1};
  std::vector<std::unique_ptr<Part>> parts;
  struct Joiner {
    std::vector<std::unique_ptr<Part>>& parts;
    std::atomic<size_t>& dropped;
    ~Joiner() {
      dropped.store(0);
      for (auto& p : parts) {
        if (p->thread.joinable()) p->thread.join();
      }
    }
  } joiner{parts, dropped};
  for (size_t k = 1; k <= starts.size(); ++k) {
    parts.push_back(std::make_unique<Part>(text));
    Part& p = *parts.back();
    p.reader.c.resume_at(starts[k - 1], c.depth());
    const size_t stop = k < starts.size() ? starts[k] : std::string_view::npos;
    try {
      p.thread = std::thread([&p, &dropped, stop, k] {
        try {
          p.end = read_entries(p.reader, p.table, false, stop, k, &dropped);
        } catch (...) {
          p.thrown = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: the parts before it take the rest.
      parts.pop_back();
      break;
    }
  }
  PartEnd end = read_entries(r, out, true, starts[0], 0, &dropped);
  for (size_t k = 0; end == PartEnd::Stopped && k < parts.size(); ++k) {
    Part& p = *parts[k];
    p.thread.join();
    if (p.thrown) std::rethrow_exception(p.thrown);
    out.append(std::move(p.table));
    c.take_over(p.reader.c);
    end = p.end;
  }
  // Stopped with no part after it: the rest is this thread's.
  if (end == PartEnd::Stopped) {
    end = read_entries(r, out, false, std::string_view::npos, 0, nullptr);
  }
  return c.finish(end == PartEnd::Closed, false);
}

constexpr Record<Header, 5> kHeader{
    "struct Header",
    true,
    {{{"format", true, [](Reader& r, Header& h) { return r.c.read_string(&h.format); }},
      {"format_version", true,
       [](Reader& r, Header& h) { return r.c.read_u32(&h.format_version); }},
      {"created_by", false, [](Reader& r, Header& h) { return r.c.read_string(&h.created_by); }},
      {"global_metadata", false,
       [](Reader& r, Header& h) { return read_string_map(r, h.global_metadata); }},
      {"tensors", true, [](Reader& r, Header& h) { return read_tensors(r, h.tensors); }}}}};

}  // namespace

Result<Header> read_header_text(std::string_view text) {
  Reader r(text);
  Header h;
  if (read_record(r, kHeader, h) && r.c.end()) return h;
  return r.c.error();
}

}  // namespace qs
