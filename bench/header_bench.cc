// Header-reading rate: reads a header text repeatedly and prints MB/s.
//
// header_bench [FILE] [ROUNDS]
// Without FILE, the canonical text of 20,000 small tensors with metadata is
// used. FILE may be a header text or a whole container file (its header is
// taken from the prefix's length field).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/version.h"
#include "format/header.h"
#include "format/layout.h"

namespace {

std::string sample_header() {
  qs::Header h;
  h.format = "quillstore";
  h.format_version = 1;
  h.created_by = std::string(qs::kCreatedBy);
  h.global_metadata = {{"license", "CC-BY-4.0"}, {"source", "header_bench"}};
  uint64_t offset = 0;
  h.tensors.reserve(20000);
  for (int i = 0; i < 20000; ++i) {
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

}  // namespace

int main(int argc, char** argv) {
  const std::string text = argc > 1 && *argv[1] ? load(argv[1]) : sample_header();
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  double best = 1e30, first = 0;
  size_t tensors = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    auto h = qs::read_header_text(text);
    const auto t1 = std::chrono::steady_clock::now();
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
              "best of %d reads %.2f ms (%.0f MB/s)\n",
              mb, tensors, first * 1e3, mb / first, rounds, best * 1e3, mb / best);
  return 0;
}
