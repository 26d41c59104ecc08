/*
 * Reads a safetensors file into the shared Header record. has_safetensors_layout recognises one
 * from its first bytes, check_safetensors_regions finds the header text and the data, and
 * parse_safetensors_header reads the JSON in one pass. Each tensor entry is checked and added as
 * it is read, stopping at the first fault. Whether the offsets tile the data is tested only after
 * the whole text is read.
 */
#include "format/safetensors.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "format/json_cursor.h"
#include "format/record_reader.h"

namespace qs {
namespace {

using namespace records;

uint64_t load_u64le(const uint8_t* p) {
  uint64_t v = 0;
  // Walks from byte 7 down to byte 0, so byte 0 ends as the least significant.
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

const std::string& type_choices() {
  // Built on the first call and kept, so every unknown-type error shares one text listing the 22
  // names in table order.
  static const std::string text = [] {
    std::string t = "one of ";
    for (size_t k = 0; k < kSafetensorsTypes.size(); ++k) {
      if (k) t += ", ";
      t += '`';
      t += kSafetensorsTypes[k].name;
      t += '`';
    }
    return t;
  }();
  return text;
}

// One tensor entry as the header states it, before it is checked.
struct Entry {
  std::string name;
  uint8_t type = 0;  // position in kSafetensorsTypes
  std::vector<uint64_t> shape;
  uint64_t begin = 0;
  uint64_t end = 0;
};

bool read_type(Reader& r, Entry& e) {
  return read_unit_variant(
      r.c,
      [&e](std::string_view s) {
        for (size_t k = 0; k < kSafetensorsTypes.size(); ++k) {
          if (kSafetensorsTypes[k].name == s) {
            e.type = static_cast<uint8_t>(k);
            return true;
          }
        }
        return false;
      },
      type_choices);
}

// All three fields are required; as a struct, the entry may be an object with these keys in any
// order or an array of three elements in this order.
constexpr Record<Entry, 3> kEntry{
    "struct TensorInfo",
    true,
    {{{"dtype", true, read_type},
      {"shape", true, [](Reader& r, Entry& e) { return read_shape(r, e.shape); }},
      {"data_offsets", true,
       [](Reader& r, Entry& e) {
         Offsets o{&e.begin, &e.end};
         return read_record(r, kOffsets, o);
       }}}}};

// The file's metadata: a map of strings, or null for none.
bool read_metadata(Reader& r, StringMap& out) {
  json::Cursor& c = r.c;
  if (c.skip_ws() == 'n') {
    c.advance();
    return c.parse_ident("ull");
  }
  return read_string_map(r, out);
}

// The checks of one entry, in document order; on success *info is its
// record: our type, the stored shape and the logical type's name.
Status check_entry(Entry& e, uint64_t blob_length, TensorInfo* info) {
  const SafetensorsType& t = kSafetensorsTypes[e.type];
  if (!t.stored) return QsError::malformed(detail::type_not_held(e.name, t.name));
  for (const uint64_t d : e.shape) {
    if (d >= (uint64_t{1} << 63)) return QsError::malformed(detail::dimension_overflows_i64(e.name));
  }
  // Elements, then bytes at t.bits each: both must fit in 64 bits.
  uint64_t count = 1;
  bool fits = true;
  // A zero dimension makes the count zero before any multiplication, so a shape such as [0, 2^40,
  // 2^40] is empty rather than an overflow.
  if (std::find(e.shape.begin(), e.shape.end(), 0) != e.shape.end()) {
    count = 0;
  } else {
    for (const uint64_t d : e.shape) fits = fits && !__builtin_mul_overflow(count, d, &count);
  }
  const unsigned __int128 bits = static_cast<unsigned __int128>(count) * t.bits;
  if (!fits || bits / 8 > UINT64_MAX) {
    return QsError::malformed(detail::byte_count_overflows(e.name, t.name, format_shape(e.shape)));
  }
  // Sub-byte types pack elements into bytes: F4 at 4 bits gives 2 per byte, so its last dimension
  // must be even, and a scalar shape is refused.
  const uint64_t per_byte = t.bits < 8 ? 8 / t.bits : 1;
  if (per_byte > 1 && (e.shape.empty() || e.shape.back() % per_byte != 0)) {
    return QsError::malformed(
        detail::partial_bytes(e.name, t.name, format_shape(e.shape), per_byte));
  }
  const uint64_t bytes = static_cast<uint64_t>(bits / 8);
  // Checked before the span is subtracted, so end - begin below cannot wrap.
  if (e.end < e.begin) return QsError::invalid_offsets(e.name, e.begin, e.end, blob_length);
  if (e.end - e.begin != bytes) {
    return QsError::malformed(detail::offsets_span_mismatch(
        e.name, t.name, format_shape(e.shape), bytes, e.end - e.begin));
  }
  info->dtype = *t.stored;
  info->begin = e.begin;
  info->end = e.end;
  if (t.logical) {
    // A packed logical type is held as its bytes: F4 with shape [3, 4] spans 6 bytes and becomes
    // U8 with shape [3, 2].
    if (per_byte > 1) e.shape.back() /= per_byte;
    info->metadata = StringMap{{std::string(kLogicalTypeKey), std::string(t.name)}};
  }
  info->shape = std::move(e.shape);
  return Status::success();
}

// The whole document: one object of tensor entries and at most one
// metadata member, in any order, each entry checked and put in the table
// as it is read. A fault of the JSON is left in the cursor, any other in
// *fault; either way the first in document order.
bool read_document(Reader& r, uint64_t blob_length, Header& h, std::optional<QsError>* fault) {
  json::Cursor& c = r.c;
  if (!c.open('{', "struct HashMetadata")) return false;
  bool first = true, more = true, ok = true, have_metadata = false;
  while (ok) {
    if (!(ok = c.next_key(&first, &more)) || !more) break;
    std::string_view key;
    if (!(ok = c.parse_str(&key))) break;
    if (key == kSafetensorsMetadataKey) {
      if (have_metadata) {
        ok = c.fail_record(json::backticked("duplicate field", kSafetensorsMetadataKey));
        break;
      }
      have_metadata = true;
      ok = c.colon() && read_metadata(r, h.global_metadata);
      continue;
    }
    Entry e;
    e.name.assign(key);
    if (!(ok = c.colon() && read_record(r, kEntry, e))) break;
    TensorInfo info;
    Status checked = check_entry(e, blob_length, &info);
    if (!checked.ok()) {
      // An entry fault is kept apart from the cursor, and setting ok to false ends the loop at the
      // first bad entry, leaving later entries unread.
      fault->emplace(std::move(checked).error());
    } else if (h.tensors.contains(e.name)) {
      fault->emplace(QsError::duplicate_tensor(e.name));
    } else {
      h.tensors.insert_or_assign(std::move(e.name), std::move(info));
      continue;
    }
    ok = false;
  }
  return c.finish(ok, false);
}

// The tensors, taken in offset order, cover [0, blob_length) exactly.
Status check_cover(const TensorTable& tensors, uint64_t blob_length) {
  // Sorts positions into the table by begin, then end, so a zero-length tensor comes before a
  // longer one starting at the same offset.
  std::vector<size_t> order(tensors.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const TensorInfo& x = tensors.at(a).info;
    const TensorInfo& y = tensors.at(b).info;
    return x.begin != y.begin ? x.begin < y.begin : x.end < y.end;
  });
  uint64_t covered = 0;
  for (const size_t k : order) {
    const TensorTable::Entry& e = tensors.at(k);
    // With [0, 4) then [6, 10) the second is a gap; with [0, 6) then [4, 10) it is an overlap.
    if (e.info.begin > covered) {
      return QsError::malformed(detail::offsets_gap(e.name, e.info.begin, covered));
    }
    if (e.info.begin < covered) {
      return QsError::malformed(detail::offsets_overlap(e.name, e.info.begin, covered));
    }
    covered = e.info.end;
  }
  // An empty table leaves covered at 0, so it passes only when the data is empty too.
  if (covered != blob_length) {
    return QsError::malformed(detail::data_not_covered(covered, blob_length));
  }
  return Status::success();
}

}  // namespace

bool has_safetensors_layout(const uint8_t* first, size_t n) {
  // At least one byte past the length field is needed to find the brace, and a file starting with
  // our magic is never taken for safetensors.
  if (n <= kSafetensorsLengthSize) return false;
  if (n >= kMagic.size() && std::memcmp(first, kMagic.data(), kMagic.size()) == 0) return false;
  // The brace opens the header text, so it lies within the declared length.
  const uint64_t declared = load_u64le(first);
  // Scans up to the declared header end or the bytes given, whichever is first: declared 2 with
  // 100 bytes scans only bytes 8 and 9.
  const size_t stop = declared < n - kSafetensorsLengthSize ? kSafetensorsLengthSize + declared : n;
  for (size_t i = kSafetensorsLengthSize; i < stop; ++i) {
    switch (first[i]) {
      case '{':
        return true;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        continue;
      default:
        return false;
    }
  }
  return false;
}

Result<Regions> check_safetensors_regions(const uint8_t* first, uint64_t size) {
  if (size < kSafetensorsLengthSize) return QsError::malformed(detail::safetensors_too_short(size));
  const uint64_t n = load_u64le(first);
  if (n > kSafetensorsMaxHeader) return QsError::malformed(detail::safetensors_header_too_long(n));
  const uint64_t available = size - kSafetensorsLengthSize;
  if (n > available) return QsError::malformed(detail::safetensors_header_claims(n, available));
  Regions r;
  r.header_length = n;
  // Cannot wrap, since n is at most 100,000,000 here. With size 100 and n 60, the data starts at
  // 68 and is 32 bytes long.
  r.data_start = kSafetensorsLengthSize + n;
  r.blob_length = available - n;
  return r;
}

Result<Header> parse_safetensors_header(std::string_view text, uint64_t blob_length) {
  Reader r(text);
  Header h;
  h.format = "safetensors";
  std::optional<QsError> fault;
  if (!read_document(r, blob_length, h, &fault)) {
    if (fault) return std::move(*fault);
    return r.c.error();
  }
  if (!r.c.end()) return r.c.error();
  QS_TRY(check_cover(h.tensors, blob_length));
  return h;
}

}  // namespace qs
