/*
 * Converts the fixed 24-byte prefix to and from its little-endian byte form, and checks a file's
 * size and prefix to find where the header, blob and optional footer lie. check_regions decodes
 * the prefix first. It then refuses, in this order, an empty or short file, a wrong magic, another
 * version, unknown flags, the encryption flag and a header longer than the file, and only then
 * computes the aligned data start and blob length.
 */
#include "format/layout.h"

namespace qs {

namespace {
uint32_t load_u32le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t load_u64le(const uint8_t* p) {
  // The low word comes first, at p, and the high word follows at p + 4.
  return uint64_t(load_u32le(p)) | uint64_t(load_u32le(p + 4)) << 32;
}
void store_u32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void store_u64le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

static_assert(kMagic.size() == 8 && kPrefixSize == 8 + 4 + 4 + 8);

Prefix Prefix::current(uint32_t flags, uint64_t header_length) {
  Prefix p;
  std::memcpy(p.magic.data(), kMagic.data(), p.magic.size());
  p.version = kFormatVersion;
  p.flags = flags;
  p.header_length = header_length;
  return p;
}

Prefix Prefix::decode(const uint8_t* bytes) {
  Prefix p;
  std::memcpy(p.magic.data(), bytes, p.magic.size());
  p.version = load_u32le(bytes + 8);
  p.flags = load_u32le(bytes + 12);
  p.header_length = load_u64le(bytes + 16);
  return p;
}

std::array<uint8_t, kPrefixSize> Prefix::encode() const {
  std::array<uint8_t, kPrefixSize> out{};
  std::memcpy(out.data(), magic.data(), magic.size());
  // Offsets 8, 12 and 16 follow the 8 magic bytes, matching decode field for field.
  store_u32le(out.data() + 8, version);
  store_u32le(out.data() + 12, flags);
  store_u64le(out.data() + 16, header_length);
  return out;
}

bool Prefix::has_magic() const { return std::memcmp(magic.data(), kMagic.data(), 8) == 0; }

Result<Regions> check_regions(const uint8_t* file, uint64_t size) {
  if (size == 0) return QsError::malformed(detail::file_empty());
  if (size < kPrefixSize) return QsError::malformed(detail::file_too_short(size));
  const Prefix prefix = Prefix::decode(file);
  if (!prefix.has_magic()) return QsError::bad_magic(prefix.magic.data());
  if (prefix.version != kFormatVersion) return QsError::unsupported_version(prefix.version);
  const uint32_t flags = prefix.flags;
  if (flags & kFlagsUnassigned) return QsError::unknown_flags(flags & kFlagsUnassigned);
  if (flags & kFlagEncrypted) return QsError::reserved_feature("encryption");
  const uint64_t n = prefix.header_length;
  const uint64_t available = size - kPrefixSize;
  // Compared as n > size - 24 so that no sum can wrap.
  if (n > available) return QsError::malformed(detail::header_claims(n, available));
  const uint64_t data_start = data_start_for(n);  // n <= size - 24: cannot wrap
  // With n = 10 the data starts at 24 + 10 rounded up to 40, so a 38-byte file passes the length
  // check (10 <= 14) but ends inside the padding.
  if (data_start > size) return QsError::malformed(detail::ends_inside_padding());
  Regions r;
  r.flags = flags;
  r.header_length = n;
  r.data_start = data_start;
  if (flags & kFlagChecksum) {
    // A checksummed file must keep 32 footer bytes after the data start; the blob is what lies
    // between, and it may be zero bytes.
    if (size - data_start < kFooterSize) return QsError::malformed(detail::too_short_for_footer());
    r.blob_length = size - data_start - kFooterSize;
  } else {
    r.blob_length = size - data_start;
  }
  return r;
}

}  // namespace qs
