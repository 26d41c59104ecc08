// Fuzz target: opening a container file made of arbitrary bytes, then every
// query on the result.
//
// Input: one options byte (bit 0: verify the footer while opening) followed
// by the file's bytes. The file lives in a memfd reached through its
// /proc/self/fd path, so the reader goes through its real open and mmap.
//
// A mapped file's overreads are invisible to the address sanitizer, so the
// views the reader hands out are checked against the storage explicitly.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <zstd.h>

#include "format/layout.h"
#include "reader/open_file.h"
#include "stats/stats.h"

namespace {

// Decompressed blobs are unbounded by design; inputs that would inflate past
// this are skipped so a small zstd bomb is not reported as out-of-memory.
constexpr uint64_t kMaxInflated = uint64_t{64} << 20;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz_open: %s: %s\n", what, detail.c_str());
  std::abort();
}

bool inflates_too_far(const uint8_t* file, size_t size) {
  if (size == 0) return false;
  const qs::Result<qs::Regions> regions = qs::check_regions(file, size);
  if (!regions || !regions->is_compressed()) return false;
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (dctx == nullptr) std::abort();
  static uint8_t sink[1 << 17];
  ZSTD_inBuffer in{file + regions->data_start, regions->blob_length, 0};
  uint64_t produced = 0;
  bool too_far = false;
  for (;;) {
    ZSTD_outBuffer out{sink, sizeof sink, 0};
    const size_t ret = ZSTD_decompressStream(dctx, &out, &in);
    produced += out.pos;
    if (produced > kMaxInflated) {
      too_far = true;
      break;
    }
    if (ZSTD_isError(ret)) break;
    if (ret == 0 && in.pos < in.size) ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
    if (in.pos == in.size && out.pos < out.size) break;
  }
  ZSTD_freeDCtx(dctx);
  return too_far;
}

int scratch_fd() {
  const int fd = memfd_create("qs-fuzz-open", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

void write_file(int fd, const uint8_t* data, size_t size) {
  if (ftruncate(fd, 0) != 0) std::abort();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool verify = data[0] & 1;
  const uint8_t* bytes = data + 1;
  const size_t length = size - 1;
  if (inflates_too_far(bytes, length)) return 0;

  static const int fd = scratch_fd();
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  write_file(fd, bytes, length);

  qs::Result<qs::OpenFile> opened = qs::open_file(path, verify);
  if (!opened) {
    (void)opened.error().message();
    return 0;
  }
  const qs::OpenFile& file = *opened;
  const uint8_t* storage = file.blob->data();
  const uint64_t storage_size = file.blob->size();
  if (file.blob->is_mapped() && storage_size != length) fail("mapping size", std::to_string(storage_size));

  uint64_t touched = 0;
  for (const std::string& name : qs::tensor_names(file)) {
    const qs::Result<qs::ByteView> view = qs::tensor_bytes(file, name);
    // Validation at open bounds every range, so every lookup must succeed.
    if (!view) fail("tensor_bytes after a successful open", view.error().message());
    if (view->data < storage || view->size > storage_size ||
        static_cast<uint64_t>(view->data - storage) > storage_size - view->size) {
      fail("view outside the storage", name);
    }
    for (uint64_t i = 0; i < view->size; ++i) touched += view->data[i];

    const qs::Result<qs::TensorStats> stats = qs::tensor_stats(file, name);
    if (!stats) fail("tensor_stats after a successful open", stats.error().message());
    if (stats->nbytes != view->size) fail("stats nbytes", name);
  }
  if (qs::tensor_bytes(file, "\xff no such tensor").ok()) fail("lookup of a missing name", "");

  const qs::Result<qs::VerifyOutcome> outcome = qs::verify_open(file);
  if (!outcome) {
    (void)outcome.error().message();
  } else if (verify && file.has_checksum && outcome.value() != qs::VerifyOutcome::Verified) {
    fail("footer verified at open but not afterwards", "");
  }
  if (verify && file.has_checksum && !file.is_compressed && !outcome) {
    fail("footer verified at open but not afterwards", outcome.error().message());
  }
  // Keep the reads of the tensor bytes from being optimised away.
  volatile uint64_t sink = touched;
  (void)sink;
  return 0;
}
