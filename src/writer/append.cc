// Appending: rewrite the file with its tensors followed by the new ones,
// streaming the existing tensors from the old file's mapping.
#include <sys/mman.h>

#include "reader/open_file.h"
#include "writer/writer.h"

namespace qs {

Status append_tensors(std::string_view path, const std::vector<TensorInput>& tensors,
                      const std::optional<StringMap>& extra_global_metadata) {
  // A footer that does not match means the bytes we would carry over are
  // damaged; refusing keeps the damage from being sealed under a fresh
  // footer. Files without a footer open as usual.
  QS_ASSIGN_OR_RETURN(const OpenFile existing, open_file(path, /*verify=*/true));
  const TensorTable& old_table = existing.header.tensors;

  // The existing tensors are copied out of the mapping in header order,
  // which for files this writer made is also offset order; read-ahead turns
  // that into a stream rather than one page fault per page.
  if (existing.blob->is_mapped()) {
    ::madvise(const_cast<uint8_t*>(existing.blob->data()), existing.blob->size(),
              MADV_SEQUENTIAL);
  }

  Header header = internal::new_header();
  if (extra_global_metadata) {
    // The extra keys come last, so they win over the old values.
    std::vector<StringMap::value_type> merged(existing.header.global_metadata.begin(),
                                              existing.header.global_metadata.end());
    merged.insert(merged.end(), extra_global_metadata->begin(), extra_global_metadata->end());
    header.global_metadata.assign(std::move(merged));
  } else {
    header.global_metadata = existing.header.global_metadata;
  }
  header.tensors.reserve(old_table.size() + tensors.size());
  WritePlan plan;
  plan.pieces.reserve(old_table.size() + tensors.size());

  // Existing tensors take their bytes from their own stored ranges, so a
  // file with gaps, another order or shared ranges keeps every tensor's data.
  // Without a digest or compression the kernel can copy the bytes itself.
  const int source_fd = !existing.has_checksum && !existing.is_compressed ? existing.blob->fd() : -1;
  uint64_t offset = 0;
  for (const auto& e : old_table) {
    QS_ASSIGN_OR_RETURN(const ByteView bytes, entry_bytes(existing, e));
    TensorInfo info = e.info;
    info.begin = offset;
    info.end = offset + bytes.size;
    offset = info.end;
    header.tensors.insert_or_assign(e.name, std::move(info));
    plan.pieces.push_back(DataPiece{bytes.data, bytes.size, source_fd,
                                    static_cast<uint64_t>(bytes.data - existing.blob->data())});
  }

  // Appends apply only the size and duplicate checks to new tensors.
  for (const TensorInput& t : tensors) {
    QS_TRY(internal::check_data_size(t));
    if (header.tensors.contains(t.name)) return QsError::duplicate_tensor(t.name);
    offset = internal::place_tensor(header.tensors, plan, t, offset);
  }

  plan.header_text = serialize_header(header);
  QS_TRY(validate_header(header, offset));
  plan.checksum = existing.has_checksum;
  plan.compress = existing.is_compressed;
  plan.compress_level = kDefaultCompressionLevel;
  // The old tensors are read from the mapping while the new file is written;
  // should the file shrink meanwhile, the zeros read in place of its lost
  // pages must never be renamed over it.
  const BlobStorage& source = *existing.blob;
  plan.inputs_intact = [&] { return source.intact(); };
  return source.guarded([&] { return write_file(path, plan); });
}

}  // namespace qs
