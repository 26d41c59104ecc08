// Saving: per-tensor checks, back-to-back layout, header, write plan.
#include "base/version.h"
#include "format/layout.h"
#include "writer/writer.h"

namespace qs {

// Each entry counts its key and value bytes plus 8, so {"ab": "xyz"} gives 2 + 3 + 8 = 13, and an
// empty map gives 0.
uint64_t metadata_size(const StringMap& map) {
  uint64_t n = 0;
  for (const auto& [k, v] : map) n += k.size() + v.size() + 8;
  return n;
}

namespace internal {

Header new_header() {
  Header h;
  h.format = std::string(kFormatName);
  h.format_version = kFormatVersion;
  h.created_by = std::string(kCreatedBy);
  return h;
}

// A shape whose element count times the dtype's size overflows 64 bits is refused before the
// length comparison.
Status check_data_size(const TensorInput& t) {
  uint64_t expected;
  if (!checked_byte_count(t.dtype, t.shape, &expected)) {
    return QsError::malformed(
        detail::byte_count_overflows(t.name, dtype_name(t.dtype), format_shape(t.shape)));
  }
  if (t.size != expected) {
    return QsError::malformed(detail::data_size_mismatch(t.name, dtype_name(t.dtype),
                                                         format_shape(t.shape), expected, t.size));
  }
  return Status::success();
}

// The returned end becomes the next tensor's offset, so tensors sized 12 and 4 land at [0, 12) and
// [12, 16). Pieces are pushed in the same order as table entries.
uint64_t place_tensor(TensorTable& table, WritePlan& plan, const TensorInput& t,
                      uint64_t offset) {
  // Should the running sum ever wrap, end < begin and validate_header
  // refuses the table before anything is written.
  const uint64_t end = offset + t.size;
  table.insert_or_assign(t.name, TensorInfo{t.dtype, t.shape, offset, end, t.metadata});
  plan.pieces.push_back(DataPiece{t.data, t.size});
  return end;
}

}  // namespace internal

using internal::check_data_size;
using internal::new_header;
using internal::place_tensor;

// Each tensor's checks run in a fixed order (size, then name, then duplicate, then metadata), so
// only the first failure of the first bad tensor is reported.
Result<WritePlan> plan_save(const std::vector<TensorInput>& tensors, const SaveOptions& options) {
  Header header = new_header();
  if (options.global_metadata) header.global_metadata = *options.global_metadata;
  header.tensors.reserve(tensors.size());
  WritePlan plan;
  plan.pieces.reserve(tensors.size());

  uint64_t offset = 0;
  for (const TensorInput& t : tensors) {
    QS_TRY(check_data_size(t));
    if (t.name.empty()) return QsError::malformed(detail::empty_name());
    if (t.name.size() > kMaxNameBytes) return QsError::malformed(detail::name_too_long(t.name));
    // This check means place_tensor's insert_or_assign never replaces an entry here.
    if (header.tensors.contains(t.name)) return QsError::duplicate_tensor(t.name);
    if (!t.metadata.empty()) {
      const uint64_t size = metadata_size(t.metadata);
      if (size > kMaxTensorMetadataBytes) {
        return QsError::malformed(detail::metadata_too_large(t.name, size));
      }
    }
    offset = place_tensor(header.tensors, plan, t, offset);
  }

  // After the loop, `offset` is the sum of all sizes, which is the blob length validate_header is
  // given.
  plan.header_text = serialize_header(header);
  // The reader's own checks, so that nothing is written that it would refuse.
  QS_TRY(validate_header(header, offset));
  plan.checksum = options.checksum;
  plan.compress = options.compress;
  plan.compress_level = options.compress_level;
  return plan;
}

Status save_tensors(std::string_view path, const std::vector<TensorInput>& tensors,
                    const SaveOptions& options, WriteDigests* digests) {
  // Planning finishes completely before write_file, so any refused input leaves the path
  // untouched.
  QS_ASSIGN_OR_RETURN(const WritePlan plan, plan_save(tensors, options));
  return write_file(path, plan, digests);
}

}  // namespace qs
