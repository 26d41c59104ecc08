// Fuzz target: arbitrary bytes as header text.
//
// Besides the sanitizers, one property is checked: a header that parses and
// validates must come back unchanged through the canonical writer, since the
// writer's text is what every later append reads again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "format/header.h"

namespace {

// The smallest blob every range fits in, so validation gets past the offsets
// test and reaches the checks after it.
uint64_t tight_blob_length(const qs::Header& header) {
  uint64_t blob = 0;
  for (const auto& entry : header.tensors) blob = entry.info.end > blob ? entry.info.end : blob;
  return blob;
}

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "fuzz_header: %s\n%s\n", what, text.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  qs::Result<qs::Header> read = qs::read_header_text(text);
  if (!read) {
    (void)read.error().message();
    return 0;
  }
  const uint64_t blob = tight_blob_length(*read);
  for (const uint64_t length : {blob, uint64_t{0}, UINT64_MAX}) {
    const qs::Status status = qs::validate_header(*read, length);
    if (!status) (void)status.error().message();
  }

  qs::Result<qs::Header> parsed = qs::parse_header(text, blob);
  if (!parsed) return 0;
  const std::string canonical = qs::serialize_header(*parsed);
  qs::Result<qs::Header> again = qs::parse_header(canonical, blob);
  if (!again) fail("canonical text of a valid header does not parse", again.error().message());
  if (qs::serialize_header(*again) != canonical) {
    fail("canonical text is not a fixed point", canonical);
  }
  return 0;
}
