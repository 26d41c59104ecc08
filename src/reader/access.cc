#include <cerrno>
#include <cstring>
#include <string>

#include "reader/open_file.h"

namespace qs {

Result<FoundTensor> find_tensor(const OpenFile& file, std::string_view name) {
  const size_t pos = file.header.tensors.find(name);
  if (pos == TensorTable::npos) return QsError::tensor_not_found(name);
  return FoundTensor{pos, &file.header.tensors.at(pos)};
}

Result<ByteView> entry_bytes(const OpenFile& file, const TensorTable::Entry& entry) {
  const uint64_t begin = entry.info.begin;
  const uint64_t end = entry.info.end;
  // Validation at open bounds every range by the storage. Written as
  // comparisons against differences so that offset + end cannot wrap.
  const uint64_t storage = file.blob->size();
  const uint64_t offset = file.data_offset;
  if (offset > storage || end > storage - offset || begin > end) {
    const uint64_t blob_length = offset > storage ? 0 : storage - offset;
    return QsError::invalid_offsets(entry.name, begin, end, blob_length);
  }
  // Another program may have truncated a mapped file in place since: the
  // same failure as when it shrinks during the read.
  const uint64_t readable = file.blob->readable_size();
  if (offset > readable || end > readable - offset) return QsError::io_errno(EIO);
  return ByteView{file.blob->data() + offset + begin, end - begin};
}

Result<ByteView> tensor_bytes(const OpenFile& file, std::string_view name) {
  QS_ASSIGN_OR_RETURN(const FoundTensor found, find_tensor(file, name));
  return entry_bytes(file, *found.entry);
}

Status copy_bytes(const OpenFile& file, ByteView view, uint8_t* out) {
  // A mapped file is read with pread, which streams a cold file at disk
  // speed and cannot fault on a file that shrank.
  return file.blob->copy_out(view.data, view.size, out);
}

std::vector<std::string> tensor_names(const OpenFile& file) {
  std::vector<std::string> names;
  names.reserve(file.header.tensors.size());
  for (const auto& entry : file.header.tensors) names.push_back(entry.name);
  return names;
}

Result<VerifyOutcome> verify_open(const OpenFile& file) {
  if (!file.has_checksum) return VerifyOutcome::NoFooter;
  // A compressed file keeps only the decompressed blob, not the stored bytes
  // the footer was computed over.
  if (file.is_compressed) return QsError::malformed(detail::verify_compressed_unsupported());
  // Uncompressed with a footer: the storage is the whole mapped file, and the
  // region checks at open guaranteed room for the footer after data_offset.
  const uint8_t* bytes = file.blob->data();
  const uint64_t size = file.blob->size();
  // Truncated in place since it was opened: as when it shrinks during the read.
  if (file.blob->readable_size() < size) return QsError::io_errno(EIO);
  file.blob->will_read(bytes, size);
  return file.blob->guarded([&]() -> Result<VerifyOutcome> {
    const uint64_t data_start = file.data_offset;
    QS_TRY(verify_footer(bytes, data_start, size - data_start - kFooterSize));
    return VerifyOutcome::Verified;
  });
}

}  // namespace qs
