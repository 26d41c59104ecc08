// Fuzz target: opening a container file made of arbitrary bytes, then every
// query on the result.
//
// Input: one options byte (bit 0: verify the footer while opening) followed
// by the file's bytes. The file lives in a memfd reached through its
// /proc/self/fd path, so the reader goes through its real open and mmap.
//
// Without verification, the path of a reader that fetched the bytes itself
// (region checks on the prefix, decompression, the header parse) must end
// where opening does: the same error, or the same tensors.
//
// A mapped file's overreads are invisible to the address sanitizer, so the
// views the reader hands out are checked against the storage explicitly. The
// statistics are compared with a plain element-by-element pass, which the
// vectorised one must match bit for bit.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>


#include "format/layout.h"
#include "reader/open_file.h"
#include "stats/compare.h"
#include "stats/histogram.h"
#include "stats/stats.h"

// The reference sums must not be fused into multiply-adds either.
#pragma STDC FP_CONTRACT OFF

namespace {

// Decompression stops past the header's largest end offset, so a bomb costs
// what its header declares. Inputs whose header declares more than this are
// skipped, so that a large declared blob is not reported as out-of-memory.
constexpr uint64_t kMaxDeclared = uint64_t{64} << 20;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz_open: %s: %s\n", what, detail.c_str());
  std::abort();
}

bool declares_too_much(const uint8_t* file, size_t size) {
  if (size == 0) return false;
  const qs::Result<qs::Regions> regions = qs::check_regions(file, size);
  if (!regions || !regions->is_compressed()) return false;
  const std::string_view text(reinterpret_cast<const char*>(file) + qs::kPrefixSize,
                              regions->header_length);
  const qs::Result<qs::Header> header = qs::read_header_text(text);
  return header && qs::largest_end(header->tensors) > kMaxDeclared;
}

template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

double half_value(uint16_t h) {
  const int exp = (h >> 10) & 0x1f;
  const int frac = h & 0x3ff;
  double v;
  if (exp == 0) {
    v = std::ldexp(frac, -24);
  } else if (exp == 31) {
    v = frac == 0 ? std::numeric_limits<double>::infinity()
                  : std::numeric_limits<double>::quiet_NaN();
  } else {
    v = std::ldexp(1024 + frac, exp - 25);
  }
  return (h & 0x8000) ? -v : v;
}

// One element decoded; false when it is skipped.
bool decode(qs::DType dtype, const uint8_t* p, double* v) {
  using qs::DType;
  switch (dtype) {
    case DType::BOOL: *v = *p != 0 ? 1.0 : 0.0; return true;
    case DType::U8: *v = load<uint8_t>(p); return true;
    case DType::I8: *v = load<int8_t>(p); return true;
    case DType::U16: *v = load<uint16_t>(p); return true;
    case DType::I16: *v = load<int16_t>(p); return true;
    case DType::I32: *v = load<int32_t>(p); return true;
    case DType::U32: *v = load<uint32_t>(p); return true;
    case DType::I64: *v = static_cast<double>(load<int64_t>(p)); return true;
    case DType::U64: *v = static_cast<double>(load<uint64_t>(p)); return true;
    case DType::F16: *v = half_value(load<uint16_t>(p)); break;
    case DType::BF16: {
      const uint32_t bits = uint32_t{load<uint16_t>(p)} << 16;
      float f;
      std::memcpy(&f, &bits, sizeof f);
      *v = f;
      break;
    }
    case DType::F32: *v = load<float>(p); break;
    case DType::F64: *v = load<double>(p); break;
    case DType::C64: {
      const double re = load<float>(p), im = load<float>(p + 4);
      *v = std::sqrt(re * re + im * im);
      break;
    }
    case DType::C128: {
      const double re = load<double>(p), im = load<double>(p + 8);
      *v = std::sqrt(re * re + im * im);
      break;
    }
    case DType::kCount: return false;
  }
  return std::isfinite(*v);
}

qs::TensorStats reference_stats(const qs::TensorInfo& info, qs::ByteView bytes) {
  qs::TensorStats s;
  s.dtype = info.dtype;
  s.shape = info.shape;
  s.nbytes = bytes.size;
  s.count = 1;
  for (const uint64_t d : info.shape) s.count *= d;
  const uint64_t size = qs::dtype_size(info.dtype);
  double sum = 0, sumsq = 0;
  double mn = std::numeric_limits<double>::infinity(), mx = -mn;
  for (uint64_t i = 0; i < bytes.size / size; ++i) {
    double v;
    if (!decode(info.dtype, bytes.data + i * size, &v)) continue;
    sum += v;
    sumsq += v * v;
    if (v < mn) mn = v;
    if (v > mx) mx = v;
    if (v != 0) ++s.nnz;
  }
  if (s.count != 0) {
    const double count = static_cast<double>(s.count);
    s.mean = sum / count;
    const double variance = sumsq / count - s.mean * s.mean;
    s.stddev = variance >= 0 ? std::sqrt(variance) : 0.0;
  }
  if (info.dtype == qs::DType::BOOL) {
    if (bytes.size == 0) mn = mx = 0.0;
  } else if (!std::isfinite(mn) && !std::isfinite(mx)) {
    mn = mx = std::numeric_limits<double>::quiet_NaN();
  }
  s.min = mn;
  s.max = mx;
  return s;
}

// Bit for bit, any NaN matching any NaN.
bool same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

void check_stats(const std::string& name, const qs::TensorStats& got, const qs::TensorStats& want) {
  if (got.dtype != want.dtype || got.shape != want.shape || got.nbytes != want.nbytes ||
      got.count != want.count || got.nnz != want.nnz || !same(got.min, want.min) ||
      !same(got.max, want.max) || !same(got.mean, want.mean) || !same(got.stddev, want.stddev)) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "%s: count %llu/%llu nnz %llu/%llu min %a/%a max %a/%a mean %a/%a stddev %a/%a",
                  name.c_str(), static_cast<unsigned long long>(got.count),
                  static_cast<unsigned long long>(want.count),
                  static_cast<unsigned long long>(got.nnz),
                  static_cast<unsigned long long>(want.nnz), got.min, want.min, got.max, want.max,
                  got.mean, want.mean, got.stddev, want.stddev);
    fail("statistics differ from the plain pass (got/want)", text);
  }
}

// What a reader holding the file's bytes, not the file, gets.
qs::Result<qs::Header> header_from_bytes(const uint8_t* bytes, uint64_t size) {
  QS_ASSIGN_OR_RETURN(const qs::Regions regions, qs::check_regions(bytes, size));
  if (!regions.is_compressed()) return qs::parse_file_header(bytes, regions, regions.blob_length);
  const std::string_view text(reinterpret_cast<const char*>(bytes) + qs::kPrefixSize,
                              regions.header_length);
  qs::OwnedBytes blob;
  return qs::read_compressed(text, bytes + regions.data_start, regions.blob_length, &blob);
}

void check_from_bytes(const uint8_t* bytes, size_t length,
                      const qs::Result<qs::OpenFile>& opened) {
  const qs::Result<qs::Header> header = header_from_bytes(bytes, length);
  if (!opened || !header) {
    if (opened) fail("from bytes: refused what opening accepts", header.error().message());
    if (header) fail("from bytes: accepted what opening refuses", opened.error().message());
    if (header.error().kind() != opened.error().kind() ||
        header.error().message() != opened.error().message()) {
      fail("from bytes: another error than opening's",
           header.error().message() + " | " + opened.error().message());
    }
    return;
  }
  const qs::TensorTable& a = header->tensors;
  const qs::TensorTable& b = opened->header.tensors;
  if (a.size() != b.size()) fail("from bytes: tensor count", std::to_string(a.size()));
  if (header->global_metadata != opened->header.global_metadata) {
    fail("from bytes: global metadata differs", "");
  }
  for (size_t i = 0; i < a.size(); ++i) {
    const qs::TensorInfo& x = a.at(i).info;
    const qs::TensorInfo& y = b.at(i).info;
    if (a.at(i).name != b.at(i).name || x.dtype != y.dtype || x.shape != y.shape ||
        x.begin != y.begin || x.end != y.end || x.metadata != y.metadata) {
      fail("from bytes: tensor differs", a.at(i).name);
    }
  }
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

// Every element lands in exactly one count of a histogram over edges from
// the tensor's own range (and over a narrower window), and a tensor compared
// with itself has not changed.
void check_measures(const qs::OpenFile& file, const std::string& name, const qs::TensorStats& s) {
  const bool finite = std::isfinite(s.min) && std::isfinite(s.max);
  const double lo = finite ? s.min : 0.0, hi = finite ? s.max : 1.0;
  const double mid = lo / 2 + hi / 2;
  for (std::vector<double> edges :
       {std::vector<double>{lo, lo / 4 * 3 + hi / 4, mid, hi}, std::vector<double>{lo, mid}}) {
    std::sort(edges.begin(), edges.end());  // rounding may swap neighbours of a tiny range
    const qs::Result<qs::Histogram> h = qs::tensor_histogram(file, name, edges);
    if (!h) fail("tensor_histogram after a successful open", h.error().message());
    uint64_t total = h->below + h->above + h->nan + h->posinf + h->neginf;
    for (uint64_t c : h->counts) total += c;
    if (total != s.count) fail("histogram counts", name);
  }
  const auto same = qs::compare_tensors(file, name, file, name);
  if (!same || !same.value() || same.value()->changed != 0 || same.value()->count != s.count) {
    fail("a tensor compared with itself", name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool verify = data[0] & 1;
  const uint8_t* bytes = data + 1;
  const size_t length = size - 1;
  if (declares_too_much(bytes, length)) return 0;

  static const int fd = scratch_fd();
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  write_file(fd, bytes, length);

  qs::Result<qs::OpenFile> opened = qs::open_file(path, verify);
  if (!verify) check_from_bytes(bytes, length, opened);
  if (!opened) {
    (void)opened.error().message();
    return 0;
  }
  const qs::OpenFile& file = *opened;
  const uint8_t* storage = file.blob->data();
  const uint64_t storage_size = file.blob->size();
  if (file.blob->is_mapped() && storage_size != length) {
    fail("mapping size", std::to_string(storage_size));
  }

  const std::vector<std::string> names = qs::tensor_names(file);
  if (names.size() != file.header.tensors.size()) {
    fail("tensor_names", std::to_string(names.size()));
  }
  size_t position = 0;
  for (const auto& entry : file.header.tensors) {
    const std::string& name = names[position++];
    if (name != entry.name) fail("tensor_names order", name);
    const qs::Result<qs::ByteView> view = qs::tensor_bytes(file, name);
    // Validation at open bounds every range, so every lookup must succeed.
    if (!view) fail("tensor_bytes after a successful open", view.error().message());
    if (view->data < storage || view->size > storage_size ||
        static_cast<uint64_t>(view->data - storage) > storage_size - view->size) {
      fail("view outside the storage", name);
    }
    const qs::Result<qs::TensorStats> stats = qs::tensor_stats(file, name);
    if (!stats) fail("tensor_stats after a successful open", stats.error().message());
    check_stats(name, stats.value(), reference_stats(entry.info, view.value()));
    check_measures(file, name, stats.value());
  }
  if (qs::tensor_bytes(file, "\xff no such tensor").ok()) fail("lookup of a missing name", "");

  const qs::Result<qs::VerifyOutcome> outcome = qs::verify_open(file);
  if (!outcome) (void)outcome.error().message();
  // A footer that passed at open passes again: the mapping never changes.
  if (verify && file.has_checksum && !file.is_compressed &&
      !(outcome && outcome.value() == qs::VerifyOutcome::Verified)) {
    fail("footer verified at open but not afterwards", outcome ? "" : outcome.error().message());
  }
  return 0;
}
