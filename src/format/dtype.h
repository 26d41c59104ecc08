// The closed set of element types and everything attached to each.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qs {

// Adding a dtype: an enumerator before kCount, its row at the same position
// in kDTypes, and an Elem<> decoder in src/stats/decode.h; the static_assert
// below and the statistics dispatch refuse to build until all three exist,
// and the fuzz reference decoder's switch warns. Then DTYPES in
// python/quillstore/_convert.py (a test compares it with supported_dtypes())
// and the dtype tables of the tests.
enum class DType : uint8_t {
  BOOL, U8, I8, U16, I16, F16, BF16, I32, U32, F32, I64, U64, F64, C64, C128,
  kCount,  // not a type: how many there are; stays last
};

inline constexpr size_t kDTypeCount = static_cast<size_t>(DType::kCount);

struct DTypeInfo {
  std::string_view name;
  uint8_t size;
  std::string_view torch_name;
  std::string_view numpy_name;
};

// Indexed by ordinal; the only table of type names and sizes.
inline constexpr std::array<DTypeInfo, kDTypeCount> kDTypes = {{
    {"BOOL", 1, "torch.bool", "|b1"},
    {"U8", 1, "torch.uint8", "|u1"},
    {"I8", 1, "torch.int8", "|i1"},
    {"U16", 2, "torch.uint16", "<u2"},
    {"I16", 2, "torch.int16", "<i2"},
    {"F16", 2, "torch.float16", "<f2"},
    {"BF16", 2, "torch.bfloat16", "<f2"},
    {"I32", 4, "torch.int32", "<i4"},
    {"U32", 4, "torch.uint32", "<u4"},
    {"F32", 4, "torch.float32", "<f4"},
    {"I64", 8, "torch.int64", "<i8"},
    {"U64", 8, "torch.uint64", "<u8"},
    {"F64", 8, "torch.float64", "<f8"},
    {"C64", 8, "torch.complex64", "<c8"},
    {"C128", 16, "torch.complex128", "<c16"},
}};

constexpr const DTypeInfo& dtype_info(DType t) { return kDTypes[static_cast<size_t>(t)]; }
constexpr std::string_view dtype_name(DType t) { return dtype_info(t).name; }
constexpr uint64_t dtype_size(DType t) { return dtype_info(t).size; }

// Exactly the canonical names, byte for byte; nothing else.
constexpr std::optional<DType> dtype_from_name(std::string_view text) {
  for (size_t i = 0; i < kDTypeCount; ++i) {
    if (kDTypes[i].name == text) return static_cast<DType>(i);
  }
  return std::nullopt;
}

namespace internal {
// Every row filled (a missing one would be zeros) and found by its own name,
// which also makes the names distinct.
constexpr bool dtype_table_complete() {
  for (size_t i = 0; i < kDTypeCount; ++i) {
    if (kDTypes[i].name.empty() || kDTypes[i].size == 0) return false;
    if (dtype_from_name(kDTypes[i].name) != static_cast<DType>(i)) return false;
  }
  return true;
}
}  // namespace internal
static_assert(internal::dtype_table_complete(), "kDTypes needs one distinct row per DType");

}  // namespace qs
