// Cost of guarding mapped reads against the file shrinking: each read is
// timed with and without its guard, interleaved, and the medians compared.
//
// guard_bench DIR [ROUNDS]
// Writes DIR/guard_bench.qs (64 MiB, with a footer) and prints, per read,
// the median time of the plain and the guarded form and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "reader/open_file.h"
#include "stats/stats.h"
#include "writer/writer.h"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds per call of fn, over enough calls to last about a millisecond.
double time_calls(const std::function<void()>& fn, int calls) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) fn();
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
  return d.count() / calls;
}

void compare(const char* what, int rounds, const std::function<void()>& plain,
             const std::function<void()>& guarded) {
  int calls = 1;
  while (time_calls(plain, calls) * calls < 1e-3 && calls < (1 << 24)) calls *= 2;
  std::vector<double> a, b;
  for (int r = 0; r < rounds; ++r) {
    a.push_back(time_calls(plain, calls));
    b.push_back(time_calls(guarded, calls));
  }
  const double pa = median(a), pb = median(b);
  std::printf("%-22s %12.1f ns %12.1f ns %8.3f\n", what, pa * 1e9, pb * 1e9, pb / pa);
}

// A copy out of the mapping, out of line; timed bare and inside the guard.
[[gnu::noinline]] void plain_copy(const qs::ByteView& view, uint8_t* out) {
  if (view.size != 0) std::memcpy(out, view.data, view.size);
}

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "guard_bench: %s failed\n", what);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: guard_bench DIR [ROUNDS]\n");
    return 2;
  }
  const std::string path = std::string(argv[1]) + "/guard_bench.qs";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 21;

  const size_t big = 64 << 20;
  std::vector<uint8_t> data(big);
  std::mt19937_64 rng(1);
  for (size_t i = 0; i + 8 <= big; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  qs::SaveOptions options;
  options.checksum = true;
  require(qs::save_tensors(path,
                           {qs::TensorInput{"big", qs::DType::F32, {big / 4}, data.data(), big, {}},
                            qs::TensorInput{"small", qs::DType::U8, {64}, data.data(), 64, {}}},
                           options)
              .ok(),
          "save");
  auto opened = qs::open_file(path, false);
  require(opened.ok(), "open");
  const qs::OpenFile& file = *opened;
  std::vector<uint8_t> out(big);

  std::printf("%-22s %15s %15s %8s\n", "read", "plain", "guarded", "ratio");
  for (const size_t n : {size_t{64}, size_t{4096}, size_t{1} << 20, big}) {
    const qs::ByteView view{tensor_bytes(file, "big")->data, n};
    const std::string what = "copy " + std::to_string(n) + " B";
    compare(what.c_str(), rounds, [&] { plain_copy(view, out.data()); },
            [&] {
              require(file.blob->guarded([&] {
                                plain_copy(view, out.data());
                                return qs::Status::success();
                              }).ok(),
                      "copy");
            });
  }
  const qs::TensorTable::Entry& entry = *qs::find_tensor(file, "big")->entry;
  const qs::ByteView all = qs::entry_bytes(file, entry).value();
  compare("stats 64 MiB F32", std::max(3, rounds / 4),
          [&] { (void)qs::compute_stats(entry.info.dtype, entry.info.shape, all); },
          [&] { require(qs::tensor_stats(file, "big").ok(), "stats"); });
  compare("verify 64 MiB", std::max(3, rounds / 4),
          [&] {
            const uint8_t* bytes = file.blob->data();
            const uint64_t size = file.blob->size();
            (void)qs::verify_footer(bytes, file.data_offset,
                                    size - file.data_offset - qs::kFooterSize);
          },
          [&] { require(qs::verify_open(file).ok(), "verify"); });
  std::remove(path.c_str());
  return 0;
}
