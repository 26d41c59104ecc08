// Fuzz target: arbitrary bytes as a safetensors file, read as opening reads
// one from fetched bytes: its layout told, its regions checked, its header
// parsed.
//
// Besides the sanitizers, the record a header that passes becomes is checked
// to hold what every query on it relies on: each range inside the data and
// as long as its type and shape say, the ranges covering the data exactly,
// and the whole passing the checks of our own headers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "format/header.h"
#include "format/layout.h"
#include "format/safetensors.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view name) {
  std::fprintf(stderr, "fuzz_safetensors: %s: tensor '%.*s'\n", what,
               static_cast<int>(name.size()), name.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!qs::has_safetensors_layout(data, size)) return 0;
  const qs::Result<qs::Regions> regions = qs::check_safetensors_regions(data, size);
  if (!regions) {
    (void)regions.error().message();
    return 0;
  }
  if (regions->data_start > size || regions->data_start + regions->blob_length != size) {
    fail("regions outside the file", "");
  }
  const std::string_view text(reinterpret_cast<const char*>(data) + qs::kSafetensorsLengthSize,
                              regions->header_length);
  qs::Result<qs::Header> parsed = qs::parse_safetensors_header(text, regions->blob_length);
  if (!parsed) {
    (void)parsed.error().message();
    return 0;
  }
  uint64_t covered = 0;
  for (const auto& e : parsed->tensors) {
    const qs::TensorInfo& t = e.info;
    if (t.begin > t.end || t.end > regions->blob_length) fail("range outside the data", e.name);
    if (qs::expected_bytes(t.dtype, t.shape) != t.end - t.begin) fail("range of the wrong length", e.name);
    const std::string* logical = t.metadata.find(qs::kLogicalTypeKey);
    if (logical ? t.dtype != qs::DType::U8 || t.metadata.size() != 1 : !t.metadata.empty()) {
      fail("metadata other than a logical type's name", e.name);
    }
    covered += t.end - t.begin;
  }
  if (covered != regions->blob_length) fail("data not covered exactly", "");
  qs::Header as_ours = std::move(*parsed);
  as_ours.format = std::string(qs::kFormatName);
  as_ours.format_version = qs::kFormatVersion;
  if (!qs::validate_header(as_ours, regions->blob_length)) fail("record our checks refuse", "");
  return 0;
}
