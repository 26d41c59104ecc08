// Files of the other common tensor container, read as they are: an 8-byte
// little-endian header length N, N bytes of JSON header (tensor name to
// dtype, shape and data_offsets, plus an optional "__metadata__" map of
// strings), then the data, which the tensors cover exactly, in offset order.
//
// The header is read by the same one-pass JSON reader as ours (record_reader.h)
// into the same Header record, so every query on an opened file answers alike
// whichever format it came from. Types the format's list lacks (FP8, FP4) are
// held as U8 bytes in the shape of their storage, with the type named in the
// tensor's metadata under kLogicalTypeKey, as the package stores them in its
// own files.
//
// The rules are those the format's own reader enforces, plus what our records
// need: a header length limit checked before anything is read, dimensions
// below 2^63, a byte count that fits in 64 bits, whole bytes, offsets that
// cover the data in order without gaps or overlaps and end at its end,
// "__metadata__" holding strings only, and no name twice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "format/dtype.h"
#include "format/error.h"
#include "format/header.h"
#include "format/layout.h"

namespace qs {

// The header length field before the header text.
inline constexpr uint64_t kSafetensorsLengthSize = 8;
// The largest header the format's own reader accepts; a larger declared
// length is refused before anything is read or allocated.
inline constexpr uint64_t kSafetensorsMaxHeader = 100'000'000;
// The header member that holds the file's metadata rather than a tensor.
inline constexpr std::string_view kSafetensorsMetadataKey = "__metadata__";
// The tensor-metadata key naming a logical type; the package's `_logical`
// reads the same key (a test holds the two together).
inline constexpr std::string_view kLogicalTypeKey = "quillstore.dtype";

struct SafetensorsType {
  std::string_view name;  // as the format writes it
  uint8_t bits;           // per element
  // How our record holds it: the same type, or U8 for a logical one
  // (named in the tensor's metadata). Empty when we have no way to hold it.
  std::optional<DType> stored;
  bool logical;
};

// Every name the format knows, in its own order (the order its error
// messages list them in).
inline constexpr std::array<SafetensorsType, 22> kSafetensorsTypes = {{
    {"BOOL", 8, DType::BOOL, false},
    {"F4", 4, DType::U8, true},
    {"F6_E2M3", 6, std::nullopt, false},
    {"F6_E3M2", 6, std::nullopt, false},
    {"U8", 8, DType::U8, false},
    {"I8", 8, DType::I8, false},
    {"F8_E5M2", 8, DType::U8, true},
    {"F8_E4M3", 8, DType::U8, true},
    {"F8_E8M0", 8, DType::U8, true},
    {"F8_E4M3FNUZ", 8, DType::U8, true},
    {"F8_E5M2FNUZ", 8, DType::U8, true},
    {"I16", 16, DType::I16, false},
    {"U16", 16, DType::U16, false},
    {"F16", 16, DType::F16, false},
    {"BF16", 16, DType::BF16, false},
    {"I32", 32, DType::I32, false},
    {"U32", 32, DType::U32, false},
    {"F32", 32, DType::F32, false},
    {"C64", 64, DType::C64, false},
    {"F64", 64, DType::F64, false},
    {"I64", 64, DType::I64, false},
    {"U64", 64, DType::U64, false},
}};

namespace internal {
// A type held as itself has our type's size; a logical one is held as bytes.
constexpr bool safetensors_types_consistent() {
  for (const SafetensorsType& t : kSafetensorsTypes) {
    if (!t.stored) continue;
    if (t.logical ? *t.stored != DType::U8 || 8 % t.bits != 0
                  : dtype_size(*t.stored) * 8 != t.bits || dtype_name(*t.stored) != t.name)
      return false;
  }
  return true;
}
}  // namespace internal
static_assert(internal::safetensors_types_consistent(),
              "kSafetensorsTypes disagrees with kDTypes");

// Whether a file's first bytes (`n` of them, at `first`) are laid out as a
// safetensors file: not our magic, and a JSON object opening right after the
// length field, within the length it declares (whitespace may come before
// its brace). A file that passes is
// read as one, so a damaged one is reported by these rules, not ours.
bool has_safetensors_layout(const uint8_t* first, size_t n);

// The regions of a safetensors file of `size` bytes whose first
// min(size, 8) bytes are at `first`: header_length N, data_start 8 + N,
// blob_length the rest of the file, no flags. Checked in this order: the
// file holds the length field, N is within kSafetensorsMaxHeader, and the
// file holds the header. Errors: MalformedHeader.
Result<Regions> check_safetensors_regions(const uint8_t* first, uint64_t size);

// The header text (exactly N bytes) read into a Header record and checked
// by the rules above against the data's length. Errors: MalformedHeader
// (JSON faults with their position, unknown or unreadable types, shapes,
// offsets), InvalidOffsets (an end before its begin), DuplicateTensor.
Result<Header> parse_safetensors_header(std::string_view text, uint64_t blob_length);

}  // namespace qs
