#include "format/layout.h"

namespace qs {

namespace {
void store_u32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void store_u64le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

std::array<uint8_t, kPrefixSize> encode_prefix(uint32_t flags, uint64_t header_length) {
  std::array<uint8_t, kPrefixSize> out{};
  std::memcpy(out.data(), kMagic.data(), 8);
  store_u32le(out.data() + 8, kFormatVersion);
  store_u32le(out.data() + 12, flags);
  store_u64le(out.data() + 16, header_length);
  return out;
}

Result<Regions> check_regions(const uint8_t* file, uint64_t size) {
  if (size < kPrefixSize) return QsError::malformed(detail::file_too_short(size));
  if (std::memcmp(file, kMagic.data(), 8) != 0) return QsError::bad_magic(file);
  const uint32_t version = load_u32le(file + 8);
  if (version != kFormatVersion) return QsError::unsupported_version(version);
  const uint32_t flags = load_u32le(file + 12);
  if (flags & kFlagsUnassigned) return QsError::unknown_flags(flags & kFlagsUnassigned);
  if (flags & kFlagEncrypted) return QsError::reserved_feature("encryption");
  const uint64_t n = load_u64le(file + 16);
  const uint64_t available = size - kPrefixSize;
  // Compared as n > size - 24 so that no sum can wrap.
  if (n > available) return QsError::malformed(detail::header_claims(n, available));
  const uint64_t data_start = data_start_for(n);  // n <= size - 24: cannot wrap
  if (data_start > size) return QsError::malformed(detail::ends_inside_padding());
  Regions r;
  r.flags = flags;
  r.header_length = n;
  r.data_start = data_start;
  if (flags & kFlagChecksum) {
    if (size - data_start < kFooterSize) return QsError::malformed(detail::too_short_for_footer());
    r.blob_length = size - data_start - kFooterSize;
  } else {
    r.blob_length = size - data_start;
  }
  return r;
}

}  // namespace qs
