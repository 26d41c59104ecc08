// Runs tensor_stats on an in-memory file whose one tensor "t" has a header
// entry that need not agree with its bytes, which no file that passes header
// validation can produce.
//
// Usage: stats_probe DTYPE NBYTES [DIM...]
// The tensor's range is NBYTES bytes of 0x01. Prints one JSON line: either
// {"error": "<message>"} or the record, with every number as a string
// (floats as %a, so they read back exactly with float.fromhex).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "stats/stats.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: stats_probe DTYPE NBYTES [DIM...]\n");
    return 2;
  }
  const auto dtype = qs::dtype_from_name(argv[1]);
  if (!dtype) {
    std::fprintf(stderr, "unknown dtype %s\n", argv[1]);
    return 2;
  }
  const uint64_t nbytes = std::strtoull(argv[2], nullptr, 10);
  std::vector<uint64_t> shape;
  for (int i = 3; i < argc; ++i) shape.push_back(std::strtoull(argv[i], nullptr, 10));

  qs::OpenFile file;
  file.header.tensors.insert_or_assign("t", qs::TensorInfo{*dtype, shape, 0, nbytes, {}});
  qs::OwnedBytes bytes;
  bytes.resize(nbytes);
  std::memset(bytes.data(), 1, nbytes);
  file.blob = std::make_shared<const qs::BlobStorage>(std::move(bytes));

  const qs::Result<qs::TensorStats> r = qs::tensor_stats(file, "t");
  if (!r.ok()) {
    std::printf("{\"error\": \"%s\"}\n", r.error().message().c_str());
    return 0;
  }
  const qs::TensorStats& s = r.value();
  std::printf(
      "{\"nbytes\": \"%llu\", \"count\": \"%llu\", \"min\": \"%a\", \"max\": \"%a\", "
      "\"mean\": \"%a\", \"stddev\": \"%a\", \"nnz\": \"%llu\"}\n",
      static_cast<unsigned long long>(s.nbytes), static_cast<unsigned long long>(s.count), s.min,
      s.max, s.mean, s.stddev, static_cast<unsigned long long>(s.nnz));
  return 0;
}
