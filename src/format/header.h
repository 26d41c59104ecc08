// The header document: records, the canonical writer, and the consistency
// checks shared by the reader and the writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/dtype.h"
#include "format/error.h"
#include "format/string_map.h"

namespace qs {


struct TensorInfo {
  DType dtype = DType::BOOL;
  std::vector<uint64_t> shape;
  uint64_t begin = 0;
  uint64_t end = 0;
  StringMap metadata;
};

// Insertion-ordered map from tensor name to TensorInfo with hash lookup.
// Names come from files and callers, so the index hashes them with the
// per-process keyed hash: crafted names cost what ordinary ones do.
class TensorTable {
 public:
  struct Entry {
    std::string name;
    TensorInfo info;
  };

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  // Position of `name`, or npos.
  static constexpr size_t npos = static_cast<size_t>(-1);
  size_t find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != npos; }
  const Entry& at(size_t pos) const { return entries_[pos]; }

  // Inserts at the end; a name already present keeps its position and takes
  // the new value. Returns true when the name was new.
  bool insert_or_assign(std::string name, TensorInfo info) {
    const uint64_t hash = hash_of(name);
    return insert_or_assign(std::move(name), std::move(info), hash);
  }
  // The same with hash_of(name) computed earlier by the caller.
  bool insert_or_assign(std::string name, TensorInfo info, uint64_t hash);
  // The hash insert_or_assign needs. Also starts fetching the slot it will
  // probe, so a caller with other work before the insert (a reader parsing
  // the entry) does not wait on memory in a large table.
  uint64_t hash_of(std::string_view name) const;
  void reserve(size_t n);
  // Inserts every entry of `other` in its order, as insert_or_assign one by
  // one would, without hashing the names again; leaves `other` empty.
  void append(TensorTable&& other);

 private:
  // Open addressing with linear probing over positions into entries_: no
  // allocation per entry and no second copy of the name. The slot count is a
  // power of two (or zero) and at most half the slots are used.
  struct Slot {
    uint64_t hash;
    size_t pos;  // npos when empty
  };
  // The slot holding `name`, or the empty slot where it would go.
  size_t probe(std::string_view name, uint64_t hash) const;
  void rehash(size_t slot_count);

  std::vector<Entry> entries_;
  std::vector<Slot> slots_;
};

struct Header {
  std::string format;
  uint32_t format_version = 0;
  std::string created_by;
  StringMap global_metadata;
  TensorTable tensors;
};

// Product of the dimensions (1 for a scalar) times the element size, wrapping
// modulo 2^64.
uint64_t expected_bytes(DType dtype, const std::vector<uint64_t>& shape);
// The same product, or false when the true value does not fit in 64 bits.
bool checked_byte_count(DType dtype, const std::vector<uint64_t>& shape, uint64_t* out);
// Wrapping element count (product of the dimensions, 1 for a scalar).
uint64_t element_count(const std::vector<uint64_t>& shape);
// The largest end offset of the table (0 when empty): the blob length its
// tensors need, whether or not the table has been validated.
uint64_t largest_end(const TensorTable& tensors);
// "[2, 3]", "[]" for a scalar.
std::string format_shape(const std::vector<uint64_t>& shape);

// The canonical indented text. Cannot fail.
std::string serialize_header(const Header& header);

// The checks both sides run, in their fixed order; first failure wins.
Status validate_header(const Header& header, uint64_t blob_length);

// Reads the header text (exactly header_length bytes, no padding) into a
// Header without validating it. Errors carry the JSON position.
Result<Header> read_header_text(std::string_view text);

// read_header_text followed by validate_header.
Result<Header> parse_header(std::string_view text, uint64_t blob_length);

}  // namespace qs
