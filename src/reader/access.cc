#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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

namespace {

// Totals below this are copied by the calling thread alone: a thread's
// start costs about what copying this much does. So are files the page
// cache does not hold: the disk streams one reader's front-to-back reads
// best.
constexpr uint64_t kParallelCopyMinBytes = 16 << 20;
// The unit of work the threads take in turn.
constexpr uint64_t kCopyPieceBytes = 8 << 20;
constexpr unsigned kMaxCopyThreads = 4;

}  // namespace

Status copy_views(const OpenFile& file, const std::vector<CopyJob>& jobs) {
  uint64_t total = 0;
  for (const CopyJob& j : jobs) total += j.view.size;
  const unsigned threads = std::min(std::thread::hardware_concurrency(), kMaxCopyThreads);
  const auto cached = [&] {
    for (const CopyJob& j : jobs) {
      if (!file.blob->cached(j.view.data, j.view.size)) return false;
    }
    return true;
  };
  if (total < kParallelCopyMinBytes || threads < 2 || !cached()) {
    for (const CopyJob& j : jobs) QS_TRY(copy_bytes(file, j.view, j.out));
    return Status::success();
  }
  struct Piece {
    size_t job;
    uint64_t offset, size;
  };
  std::vector<Piece> pieces;
  for (size_t k = 0; k < jobs.size(); ++k) {
    for (uint64_t at = 0; at < jobs[k].view.size; at += kCopyPieceBytes) {
      pieces.push_back(Piece{k, at, std::min(kCopyPieceBytes, jobs[k].view.size - at)});
    }
  }
  std::atomic<size_t> next{0};
  std::mutex failed_mutex;
  size_t failed_job = jobs.size();
  std::optional<QsError> failure;
  const auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < pieces.size();) {
      const Piece& p = pieces[i];
      const CopyJob& j = jobs[p.job];
      Status copied = copy_bytes(file, ByteView{j.view.data + p.offset, p.size}, j.out + p.offset);
      if (!copied.ok()) {
        const std::lock_guard<std::mutex> lock(failed_mutex);
        if (p.job < failed_job) {
          failed_job = p.job;
          failure = std::move(copied).error();
        }
      }
    }
  };
  std::vector<std::thread> helpers;
  try {
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than hoped: the ones there take every piece.
  }
  work();
  for (std::thread& t : helpers) t.join();
  if (failure) return std::move(*failure);
  return Status::success();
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
