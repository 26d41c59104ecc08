/*
 * Keeps the tensor table's hash index, computes byte counts and shapes, writes the canonical
 * header text and checks a header's consistency. TensorTable keeps entries in insertion order in
 * entries_, and slots_ is an open-addressed index of positions into them, each slot keeping its
 * name's hash so that growing never hashes a name again. serialize_header writes fields and
 * tensors in a fixed order with two-space indentation. parse_header reads the text, then runs
 * validate_header, whose first failing check decides the error returned.
 */
#include "format/header.h"

#include <algorithm>
#include <bit>

#include "base/keyed_hash.h"
#include "format/layout.h"

namespace qs {

// The loop ends because insert_or_assign and reserve keep at most half the slots used, so an empty
// slot always exists; the stored hash is compared first, so most non-matching slots cost no string
// comparison.
size_t TensorTable::probe(std::string_view name, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t k = static_cast<size_t>(hash) & mask;; k = (k + 1) & mask) {
    const Slot& s = slots_[k];
    if (s.pos == npos || (s.hash == hash && entries_[s.pos].name == name)) return k;
  }
}

size_t TensorTable::find(std::string_view name) const {
  // With no entries slots_ may still be empty, and its mask would then wrap to all ones, so the
  // probe is skipped.
  if (entries_.empty()) return npos;
  return slots_[probe(name, keyed_hash(name))].pos;
}

uint64_t TensorTable::hash_of(std::string_view name) const {
  const uint64_t hash = keyed_hash(name);
  // The prefetched slot is the one probe starts at, as long as no rehash happens before the
  // insert.
  if (!slots_.empty()) __builtin_prefetch(&slots_[static_cast<size_t>(hash) & (slots_.size() - 1)]);
  return hash;
}

bool TensorTable::insert_or_assign(std::string name, TensorInfo info, uint64_t hash) {
  // Growth keeps the load at half or below: with 16 slots the 8th entry fits (2*8 = 16), and the
  // 9th (2*9 = 18 > 16) first doubles the slots to 32.
  if (2 * (entries_.size() + 1) > slots_.size()) rehash(std::max<size_t>(16, 2 * slots_.size()));
  Slot& slot = slots_[probe(name, hash)];
  // A repeated name keeps its entry and position; only the info is replaced.
  if (slot.pos != npos) {
    entries_[slot.pos].info = std::move(info);
    return false;
  }
  slot = Slot{hash, entries_.size()};
  entries_.push_back(Entry{std::move(name), std::move(info)});
  return true;
}

void TensorTable::reserve(size_t n) {
  entries_.reserve(n);
  // bit_ceil keeps the slot count a power of two: n = 20 asks for 40 and gets 64.
  if (2 * n > slots_.size()) rehash(std::bit_ceil(std::max<size_t>(16, 2 * n)));
}

void TensorTable::append(TensorTable&& other) {
  // Each entry's hash is read back from the slot that points at it, so no name of `other` is
  // hashed again.
  std::vector<uint64_t> hashes(other.entries_.size());
  for (const Slot& s : other.slots_) {
    if (s.pos != npos) hashes[s.pos] = s.hash;
  }
  reserve(entries_.size() + other.entries_.size());
  // The slots are fetched some entries ahead: in a large table each insert
  // would otherwise wait on memory in turn.
  constexpr size_t kAhead = 16;
  // After the reserve above, no insert in this loop can rehash, since entries_ never exceeds the
  // reserved total, so this mask stays valid for the prefetches.
  const size_t mask = slots_.size() - 1;
  for (size_t i = 0; i < other.entries_.size(); ++i) {
    if (i + kAhead < hashes.size()) {
      __builtin_prefetch(&slots_[static_cast<size_t>(hashes[i + kAhead]) & mask]);
    }
    Entry& e = other.entries_[i];
    insert_or_assign(std::move(e.name), std::move(e.info), hashes[i]);
  }
  // Leaves `other` empty, with its names and infos moved out.
  other = TensorTable();
}

void TensorTable::rehash(size_t slot_count) {
  std::vector<Slot> old = std::move(slots_);
  // Positions in entries_ do not change; only the slots are laid out again from their kept hashes.
  slots_.assign(slot_count, Slot{0, npos});
  const size_t mask = slot_count - 1;
  for (const Slot& s : old) {
    if (s.pos == npos) continue;
    size_t k = static_cast<size_t>(s.hash) & mask;
    while (slots_[k].pos != npos) k = (k + 1) & mask;
    slots_[k] = s;
  }
}

uint64_t element_count(const std::vector<uint64_t>& shape) {
  uint64_t n = 1;
  for (uint64_t d : shape) n *= d;
  return n;
}

uint64_t expected_bytes(DType dtype, const std::vector<uint64_t>& shape) {
  return element_count(shape) * dtype_size(dtype);
}

bool checked_byte_count(DType dtype, const std::vector<uint64_t>& shape, uint64_t* out) {
  // A zero dimension makes the true product 0 whatever the other dimensions.
  for (uint64_t d : shape) {
    if (d == 0) {
      *out = 0;
      return true;
    }
  }
  uint64_t n = dtype_size(dtype);
  for (uint64_t d : shape) {
    // Starts from the element size and multiplies in one dimension at a time: an element size of 4
    // with shape [2, 3] gives 8, then 24.
    if (__builtin_mul_overflow(n, d, &n)) return false;
  }
  *out = n;
  return true;
}

uint64_t largest_end(const TensorTable& tensors) {
  uint64_t end = 0;
  for (const auto& e : tensors) end = std::max(end, e.info.end);
  return end;
}

std::string format_shape(const std::vector<uint64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  s += ']';
  return s;
}

namespace {

void write_string(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the pending run of bytes that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes of 0x20 and above other than quote and backslash, UTF-8 bytes included, are copied
    // unchanged in runs instead of one at a time.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void indent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

void write_key(std::string& out, int level, std::string_view key) {
  indent(out, level);
  write_string(out, key);
  out += ": ";
}

void write_map(std::string& out, int level, const StringMap& map) {
  if (map.empty()) {
    out += "{}";
    return;
  }
  out += "{\n";
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += ",\n";
    first = false;
    write_key(out, level + 1, k);
    write_string(out, v);
  }
  out += '\n';
  indent(out, level);
  out += '}';
}

void write_numbers(std::string& out, int level, const uint64_t* v, size_t n) {
  if (n == 0) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ",\n";
    indent(out, level + 1);
    out += std::to_string(v[i]);
  }
  out += '\n';
  indent(out, level);
  out += ']';
}

}  // namespace

std::string serialize_header(const Header& h) {
  std::string out;
  // A rough first size so that typical headers are built without regrowing the string.
  out.reserve(256 + h.tensors.size() * 192);
  out += "{\n";
  write_key(out, 1, "format");
  write_string(out, h.format);
  out += ",\n";
  write_key(out, 1, "format_version");
  out += std::to_string(h.format_version);
  out += ",\n";
  write_key(out, 1, "created_by");
  write_string(out, h.created_by);
  out += ",\n";
  write_key(out, 1, "global_metadata");
  write_map(out, 1, h.global_metadata);
  out += ",\n";
  write_key(out, 1, "tensors");
  // An empty tensors object is written as {} on the key's line, just as write_map writes an empty
  // map.
  if (h.tensors.empty()) {
    out += "{}";
  } else {
    out += "{\n";
    bool first = true;
    for (const auto& e : h.tensors) {
      if (!first) out += ",\n";
      first = false;
      write_key(out, 2, e.name);
      out += "{\n";
      write_key(out, 3, "dtype");
      write_string(out, dtype_name(e.info.dtype));
      out += ",\n";
      write_key(out, 3, "shape");
      write_numbers(out, 3, e.info.shape.data(), e.info.shape.size());
      out += ",\n";
      write_key(out, 3, "data_offsets");
      const uint64_t offsets[2] = {e.info.begin, e.info.end};
      write_numbers(out, 3, offsets, 2);
      out += ",\n";
      write_key(out, 3, "metadata");
      write_map(out, 3, e.info.metadata);
      out += '\n';
      indent(out, 2);
      out += '}';
    }
    out += '\n';
    indent(out, 1);
    out += '}';
  }
  out += "\n}";
  return out;
}

Status validate_header(const Header& h, uint64_t blob_length) {
  // Format and version are checked before any tensor; tensors are then checked in table order,
  // each one completely before the next.
  if (h.format != kFormatName) return QsError::malformed(detail::bad_format(h.format));
  if (h.format_version != kFormatVersion) return QsError::malformed(detail::bad_format_version(h.format_version));
  for (const auto& e : h.tensors) {
    const TensorInfo& t = e.info;
    for (uint64_t d : t.shape) {
      // Each dimension must stay below 2^63.
      if (d >= (uint64_t(1) << 63)) return QsError::malformed(detail::dimension_overflows_i64(e.name));
    }
    uint64_t expected;
    if (!checked_byte_count(t.dtype, t.shape, &expected)) {
      return QsError::malformed(
          detail::byte_count_overflows(e.name, dtype_name(t.dtype), format_shape(t.shape)));
    }
    // end < begin is refused before the subtraction below, which would otherwise wrap.
    if (t.end < t.begin) return QsError::invalid_offsets(e.name, t.begin, t.end, blob_length);
    // The span must equal the byte count: shape [2, 3] with an element size of 4 needs end - begin
    // = 24.
    if (t.end - t.begin != expected) {
      return QsError::malformed(detail::offsets_span_mismatch(
          e.name, dtype_name(t.dtype), format_shape(t.shape), expected, t.end - t.begin));
    }
    // Past the end of the blob is checked last, so a wrong span is reported as a span mismatch
    // even when end is also out of range.
    if (t.end > blob_length) return QsError::invalid_offsets(e.name, t.begin, t.end, blob_length);
  }
  return Status::success();
}

Result<Header> parse_header(std::string_view text, uint64_t blob_length) {
  // Read errors come back first and carry the JSON position; validation runs only on a header that
  // was read completely.
  QS_ASSIGN_OR_RETURN(Header h, read_header_text(text));
  QS_TRY(validate_header(h, blob_length));
  return h;
}

}  // namespace qs
