// Header-reading rate: reads a header text repeatedly and prints MB/s.
//
// header_bench [FILE] [ROUNDS] [TENSORS]
// Without FILE (or with an empty one), the canonical text of TENSORS (default
// 20,000) small tensors with metadata is used. FILE may be a header text or a
// whole container file (its header is taken from the prefix's length field).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "base/version.h"
#include "format/header.h"
#include "format/layout.h"

namespace {

std::string sample_header(int count) {
  qs::Header h;
  h.format = "quillstore";
  h.format_version = 1;
  h.created_by = std::string(qs::kCreatedBy);
  h.global_metadata = {{"license", "CC-BY-4.0"}, {"source", "header_bench"}};
  uint64_t offset = 0;
  h.tensors.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    qs::TensorInfo t;
    t.dtype = qs::DType::F32;
    t.shape = {4, static_cast<uint64_t>(1 + i % 7)};
    t.begin = offset;
    offset += qs::expected_bytes(t.dtype, t.shape);
    t.end = offset;
    t.metadata = {{"layer", std::to_string(i / 4)},
                  {"role", i % 2 ? "bias" : "weight"},
                  {"note", "t\u00e9nsor \"" + std::to_string(i) + "\""}};
    h.tensors.insert_or_assign("model.layers." + std::to_string(i / 4) + ".param_" +
                                   std::to_string(i % 4),
                               std::move(t));
  }
  return qs::serialize_header(h);
}

std::string load(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string raw = ss.str();
  auto regions = qs::check_regions(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  if (regions.ok()) return raw.substr(qs::kPrefixSize, regions->header_length);
  return raw;  // not a container: a header text
}

double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const int count = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20000;
  const std::string text = argc > 1 && *argv[1] ? load(argv[1]) : sample_header(count);
  double best = 1e30, first = 0, best_cpu = 1e30;
  size_t tensors = 0;
  for (int r = 0; r < rounds; ++r) {
    const double c0 = thread_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto h = qs::read_header_text(text);
    const auto t1 = std::chrono::steady_clock::now();
    best_cpu = std::min(best_cpu, thread_cpu_seconds() - c0);
    if (!h.ok()) {
      std::fprintf(stderr, "header_bench: %s\n", h.error().message().c_str());
      return 1;
    }
    tensors = h->tensors.size();
    const double took = std::chrono::duration<double>(t1 - t0).count();
    if (r == 0) first = took;
    best = std::min(best, took);
  }
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("header %.2f MB, %zu tensors: first read %.2f ms (%.0f MB/s), "
              "best of %d reads %.2f ms (%.0f MB/s, %.0f ns per tensor)\n",
              mb, tensors, first * 1e3, mb / first, rounds, best * 1e3, mb / best,
              best * 1e9 / static_cast<double>(std::max<size_t>(tensors, 1)));
  // CPU time leaves out the time other processes held the core.
  std::printf("best CPU time %.2f ms (%.0f MB/s, %.0f ns per tensor)\n", best_cpu * 1e3,
              mb / best_cpu, best_cpu * 1e9 / static_cast<double>(std::max<size_t>(tensors, 1)));
  return 0;
}
