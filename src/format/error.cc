/*
 * Builds the text of every QsError: a kind paired with a message, with the errno code kept for I/O
 * errors. render_debug_bytes shows raw bytes as a double-quoted string. It decodes UTF-8 by hand,
 * gives each invalid subpart one U+FFFD, and escapes characters that are not printable, judged by
 * ICU character properties. The detail functions only build text from layout and safetensors
 * limits. message() adds the malformed-header prefix when it reads an error back, so the stored
 * text of those errors stays bare.
 */
#include "format/error.h"

#include <cstring>
#include <string>

#include <unicode/uchar.h>

#include "base/utf8.h"
#include "format/layout.h"
#include "format/safetensors.h"

namespace qs {

namespace {

std::string dec(uint64_t v) { return std::to_string(v); }

// metadata_too_large states the limit as kMaxTensorMetadataBytes >> 20. This assert keeps that
// shift exact, so the MiB figure printed is the limit itself and not a rounded-down value.
static_assert(kMaxTensorMetadataBytes % (uint64_t{1} << 20) == 0, "the limit is stated in MiB");

// Nothing inside `s` is escaped. A name holding a quote or a control character appears raw between
// the quotes.
std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  out += s;
  out += '\'';
  return out;
}

// Characters shown as \u{...}: grapheme extenders and everything that is not
// printable (controls, format, surrogates, private use, unassigned, line and
// paragraph separators, and spaces other than U+0020).
bool needs_unicode_escape(uint32_t cp) {
  // Grapheme extenders are tested before the category switch. Many of them, such as combining
  // marks, are not in any escaped category, but printed bare they would fuse with the character
  // before them.
  if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return cp != 0x20;
    default:
      return false;
  }
}

void append_debug_char(std::string& out, uint32_t cp) {
  switch (cp) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case 0: out += "\\0"; return;
    default: break;
  }
  if (needs_unicode_escape(cp)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
    out += buf;
    return;
  }
  append_utf8(out, cp);
}

}  // namespace

// ASCII bytes go straight to append_debug_char. Any other byte is taken as the lead of a
// multi-byte sequence and decoded from the bounds that utf8_lead gives for it. Reads never pass
// index n.
std::string render_debug_bytes(const uint8_t* b, size_t n) {
  std::string out = "\"";
  size_t i = 0;
  while (i < n) {
    const uint8_t c = b[i];
    if (c < 0x80) {
      append_debug_char(out, c);
      ++i;
      continue;
    }
    // Decode one sequence; on failure replace the maximal invalid subpart
    // (the lead byte plus the continuation bytes that were still valid).
    const Utf8Lead lead = utf8_lead(c);
    // A byte with no continuations, as utf8_lead reports it, cannot start a sequence. It is
    // replaced on its own and decoding moves one byte on.
    if (lead.continuations == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const size_t need = lead.continuations;
    uint32_t cp = lead.payload;
    size_t j = 1;
    bool valid = true;
    for (; j <= need; ++j) {
      // A sequence cut off by the end of the input is invalid. For example, with E2 82 as the last
      // two bytes, j reaches 2 at the end, so both bytes become a single U+FFFD.
      if (i + j >= n) { valid = false; break; }
      const uint8_t cc = b[i + j];
      // Only the first continuation byte is held to the lead's own bounds. Later continuation
      // bytes may be anything from 0x80 to 0xBF.
      const uint8_t l = (j == 1) ? lead.lo : 0x80, h = (j == 1) ? lead.hi : 0xBF;
      if (cc < l || cc > h) { valid = false; break; }
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!valid) {
      out += "\xEF\xBF\xBD";
      // For E2 41, the check fails at j = 1, so only E2 is replaced. 0x41 is then read again and
      // printed as A.
      i += j;  // the lead byte and the valid continuations form one subpart
      continue;
    }
    append_debug_char(out, cp);
    i += need + 1;
  }
  out += '"';
  return out;
}

// Exactly 8 bytes are read from `found`, so the caller's array must hold at least that many.
QsError QsError::bad_magic(const uint8_t found[8]) {
  return QsError(ErrorKind::BadMagic, "quillstore: bad magic bytes (expected " + quoted(kMagic) + ", got " +
                                          render_debug_bytes(found, 8) +
                                          "). This file is not a quillstore file.");
}

QsError QsError::unsupported_version(uint32_t version) {
  return QsError(ErrorKind::UnsupportedVersion,
                 "quillstore: file format version " + dec(version) +
                     " is newer than this library supports. Please upgrade quillstore.");
}

QsError QsError::unknown_flags(uint32_t bits) {
  char hex[16];
  // The hex is zero-padded to eight digits, so bits 0x10 print as 00000010.
  std::snprintf(hex, sizeof hex, "%08x", bits);
  return QsError(ErrorKind::UnknownFlags, std::string("quillstore: file uses unknown flag bits 0x") +
                                              hex + ". Please upgrade quillstore.");
}

QsError QsError::reserved_feature(std::string_view feature) {
  return QsError(ErrorKind::ReservedFeature,
                 "quillstore: file uses " + std::string(feature) +
                     " which is reserved for a future version of quillstore and not yet supported.");
}

QsError QsError::malformed(std::string detail) {
  return QsError(ErrorKind::MalformedHeader, std::move(detail));
}

QsError QsError::invalid_offsets(std::string_view name, uint64_t begin, uint64_t end,
                                 uint64_t blob_length) {
  return QsError(ErrorKind::InvalidOffsets,
                 "quillstore: tensor " + quoted(name) + " has invalid data_offsets [" + dec(begin) +
                     ", " + dec(end) + ") (blob length is " + dec(blob_length) + ")");
}

QsError QsError::duplicate_tensor(std::string_view name) {
  return QsError(ErrorKind::DuplicateTensor,
                 "quillstore: duplicate tensor name " + quoted(name) + " in header");
}

QsError QsError::tensor_not_found(std::string_view name) {
  return QsError(ErrorKind::TensorNotFound,
                 "quillstore: tensor " + quoted(name) + " not found in file");
}

QsError QsError::unknown_dtype(std::string_view text) {
  return QsError(ErrorKind::UnknownDtype, "quillstore: unknown dtype " + quoted(text));
}

QsError QsError::checksum_mismatch() {
  return QsError(ErrorKind::ChecksumMismatch,
                 "quillstore: SHA-256 checksum mismatch \xE2\x80\x94 file is corrupted or has been "
                 "tampered with");
}

QsError QsError::io_errno(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  // The errno code is kept as the error's third argument, next to the text built from strerror_r.
  return QsError(ErrorKind::Io,
                 std::string("quillstore: io error: ") + text + " (os error " +
                     std::to_string(code) + ")",
                 code);
}

QsError QsError::io_nul_in_path() {
  return QsError(ErrorKind::Io, "quillstore: io error: file name contained an unexpected NUL byte");
}

std::string QsError::message() const {
  // Only MalformedHeader errors store text without the library prefix. Every other kind already
  // holds its full message in text_.
  if (kind_ == ErrorKind::MalformedHeader) return "quillstore: malformed header: " + text_;
  return text_;
}

namespace detail {

std::string file_empty() { return "file is empty (0 bytes)"; }

std::string file_too_short(uint64_t size) {
  return "file is too short (" + dec(size) + " bytes, need at least " + dec(kPrefixSize) +
         " for the prefix)";
}

std::string header_claims(uint64_t header_length, uint64_t available) {
  return "header claims " + dec(header_length) + " bytes but file only has " + dec(available) +
         " bytes after prefix";
}

std::string ends_inside_padding() { return "file ends inside header padding"; }

std::string too_short_for_footer() { return "file too short for checksum footer"; }

std::string zstd_decompression_failed(std::string_view reason) {
  return "zstd decompression failed: " + std::string(reason);
}

std::string zstd_blob_exceeds(uint64_t limit) {
  return zstd_decompression_failed("data blob inflates past " + dec(limit) +
                                   " bytes, the most its header allows");
}

std::string zstd_compression_failed(std::string_view reason) {
  return "zstd compression failed: " + std::string(reason);
}

std::string json_error(std::string_view message, uint64_t line, uint64_t column) {
  return std::string(message) + " at line " + dec(line) + " column " + dec(column);
}

std::string bad_format(std::string_view format) {
  return "expected format=" + quoted(kFormatName) + ", got " + quoted(format);
}

std::string bad_format_version(uint32_t version) {
  return "unsupported header format_version " + dec(version) +
         " (this library only understands version " + dec(kFormatVersion) + ")";
}

std::string dimension_overflows_i64(std::string_view name) {
  return "tensor " + quoted(name) + " has a shape dimension that overflows i64";
}

std::string byte_count_overflows(std::string_view name, std::string_view dtype,
                                 std::string_view shape) {
  return "tensor " + quoted(name) + " (dtype=" + std::string(dtype) + ", shape=" +
         std::string(shape) + ") has a byte count that overflows 64 bits";
}

std::string offsets_span_mismatch(std::string_view name, std::string_view dtype,
                                  std::string_view shape, uint64_t expected, uint64_t span) {
  return "tensor " + quoted(name) + " (dtype=" + std::string(dtype) + ", shape=" +
         std::string(shape) + ") expects " + dec(expected) + " bytes but data_offsets span " +
         dec(span) + " bytes";
}

std::string verify_compressed_unsupported() {
  return "verify() on an already-open compressed file is not supported; pass verify=True to "
         "quillstore.open() instead";
}

std::string data_size_mismatch(std::string_view name, std::string_view dtype,
                               std::string_view shape, uint64_t expected, uint64_t actual) {
  return "tensor " + quoted(name) + " (dtype=" + std::string(dtype) + ", shape=" +
         std::string(shape) + ") expects " + dec(expected) + " bytes but " + dec(actual) +
         " were passed";
}

std::string empty_name() { return "tensor name cannot be empty"; }

std::string name_too_long(std::string_view name) {
  return "tensor name " + quoted(name) + " is too long (max " + dec(kMaxNameBytes) + " bytes)";
}

std::string metadata_too_large(std::string_view name, uint64_t size) {
  return "tensor " + quoted(name) + " has " + dec(size) + " bytes of metadata, over the " +
         dec(kMaxTensorMetadataBytes >> 20) + " MiB limit";
}

std::string stats_size_mismatch(uint64_t nbytes, uint64_t expected) {
  return "stats: tensor has " + dec(nbytes) + " bytes but expected " + dec(expected);
}

std::string safetensors_too_short(uint64_t size) {
  return "file is too short (" + dec(size) + " bytes, need at least " +
         dec(kSafetensorsLengthSize) + " for a safetensors header length)";
}

std::string safetensors_header_too_long(uint64_t header_length) {
  return "safetensors header length " + dec(header_length) + " is over the limit of " +
         dec(kSafetensorsMaxHeader) + " bytes";
}

std::string safetensors_header_claims(uint64_t header_length, uint64_t available) {
  return "safetensors header claims " + dec(header_length) + " bytes but file only has " +
         dec(available) + " bytes after the header length";
}

std::string type_not_held(std::string_view name, std::string_view dtype) {
  return "tensor " + quoted(name) + " has dtype " + std::string(dtype) +
         ", which quillstore has no type for";
}

std::string partial_bytes(std::string_view name, std::string_view dtype, std::string_view shape,
                          uint64_t per_byte) {
  // per_byte is how many elements share one byte. With per_byte 2, a last axis of length 3 would
  // leave half a byte unused.
  return "tensor " + quoted(name) + " (dtype=" + std::string(dtype) + ", shape=" +
         std::string(shape) + ") packs " + dec(per_byte) +
         " elements to a byte along its last axis, whose length must be a multiple of " +
         dec(per_byte);
}

std::string offsets_gap(std::string_view name, uint64_t begin, uint64_t covered) {
  // begin - covered is unsigned, so this text is meaningful only when begin is above covered.
  // Begin 10 and covered 9 give "1 byte"; begin 12 gives "3 bytes".
  return "tensor " + quoted(name) + " begins at byte " + dec(begin) +
         " of the data, but the tensors before it end at byte " + dec(covered) + ": " +
         dec(begin - covered) + (begin - covered == 1 ? " byte" : " bytes") +
         " between them belong to no tensor";
}

std::string offsets_overlap(std::string_view name, uint64_t begin, uint64_t covered) {
  // Here begin is at or before covered: the tensor starts inside bytes the tensors before it
  // already claim.
  return "tensor " + quoted(name) + " begins at byte " + dec(begin) +
         " of the data, inside the tensors before it, which end at byte " + dec(covered);
}

std::string data_not_covered(uint64_t covered, uint64_t blob_length) {
  return "the tensors end at byte " + dec(covered) + " of the data, but the file holds " +
         dec(blob_length) + " bytes of data after its header";
}

std::string no_digest_to_verify() {
  return "the file is in the safetensors format, which carries no digest to verify";
}

}  // namespace detail
}  // namespace qs
