// The bytes of a container file: prefix, header region, padding, blob, footer.
// The reader and the writer both take the layout from here.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "format/error.h"

namespace qs {

inline constexpr std::string_view kMagic = "QSGUILDS";
inline constexpr uint32_t kFormatVersion = 1;
inline constexpr std::string_view kCanonicalExtension = ".quillstore";
inline constexpr std::string_view kLegacyExtension = ".qs";
inline constexpr std::string_view kFormatName = "quillstore";

inline constexpr uint64_t kPrefixSize = 24;
inline constexpr uint64_t kDataAlignment = 8;
inline constexpr uint64_t kFooterSize = 32;

// Limits on what a writer puts in a file: name bytes, and metadata bytes of
// one tensor (counted as metadata_size does).
inline constexpr uint64_t kMaxNameBytes = 4096;
inline constexpr uint64_t kMaxTensorMetadataBytes = uint64_t{1} << 20;

inline constexpr uint32_t kFlagCompressed = 0x1;
inline constexpr uint32_t kFlagChecksum = 0x2;
inline constexpr uint32_t kFlagEncrypted = 0x4;
inline constexpr uint32_t kFlagsUnassigned = 0xFFFFFFF8u;

// Start of the blob for a header of n bytes. Only meaningful once 24 + n is
// known to fit (the region checks establish that before using it).
constexpr uint64_t data_start_for(uint64_t header_length) {
  return (header_length + kPrefixSize + kDataAlignment - 1) & ~(kDataAlignment - 1);
}
constexpr uint64_t padding_for(uint64_t header_length) {
  return (kDataAlignment - header_length % kDataAlignment) % kDataAlignment;
}

// The fixed-size start of a file: magic, format version, flags and the
// header length, little-endian.
struct Prefix {
  std::array<uint8_t, 8> magic{};
  uint32_t version = 0;
  uint32_t flags = 0;
  uint64_t header_length = 0;

  // The prefix this library writes in front of a header of n bytes.
  static Prefix current(uint32_t flags, uint64_t header_length);
  // The fields of kPrefixSize bytes, unchecked.
  static Prefix decode(const uint8_t* bytes);
  std::array<uint8_t, kPrefixSize> encode() const;
  bool has_magic() const;
};

// Where the regions of a checked file lie.
struct Regions {
  uint32_t flags = 0;
  uint64_t header_length = 0;  // N
  uint64_t data_start = 0;     // D
  uint64_t blob_length = 0;    // B, the stored blob without the footer
  bool has_checksum() const { return flags & kFlagChecksum; }
  bool is_compressed() const { return flags & kFlagCompressed; }
};

// The prefix and region checks, in their fixed order, on a file of `size`
// bytes whose first min(size, kPrefixSize) bytes are at `file`: they read
// nothing else, so a caller holding only the prefix can run them too.
Result<Regions> check_regions(const uint8_t* file, uint64_t size);

}  // namespace qs
