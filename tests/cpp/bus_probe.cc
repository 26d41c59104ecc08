// Exercises the SIGBUS guard on files truncated under their mapping, which a
// Python test cannot time: the read happens right after the truncation.
//
// Usage: bus_probe SCENARIO DIR
//   absorbed  a guarded read of vanished pages: flag set, zeros, no crash
//   reader    copy, stats and verify of an open file truncated after the
//             range checks passed: each fails with the EIO error
//   nested    the innermost guard covering the address takes the fault
//   threads   four threads fault in their own mappings at once
//   default   a fault outside every guarded range kills with SIGBUS
//   chained   ... or reaches the handler installed before the guard's
//   replaced  a handler put over the guard's after its first use: the next
//             guard puts its own back, and unguarded faults reach that one
// Prints "ok" and exits 0 when every check holds.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/bus_guard.h"
#include "reader/open_file.h"
#include "stats/stats.h"
#include "writer/writer.h"

namespace {

constexpr size_t kLength = 1 << 16;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bus_probe: %s\n", what);
  std::exit(1);
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// A mapping of a fresh kLength-byte file of 0xAB, already truncated to one
// page: every later page raises SIGBUS when touched.
const uint8_t* shrunk_mapping(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  check(fd >= 0, "create");
  std::vector<uint8_t> bytes(kLength, 0xAB);
  check(::write(fd, bytes.data(), kLength) == static_cast<ssize_t>(kLength), "write");
  void* map = ::mmap(nullptr, kLength, PROT_READ, MAP_PRIVATE, fd, 0);
  check(map != MAP_FAILED, "mmap");
  check(::ftruncate(fd, 4096) == 0, "ftruncate");
  ::close(fd);
  return static_cast<const uint8_t*>(map);
}

// Sums the bytes, touching every page.
unsigned read_all(const uint8_t* p) {
  unsigned sum = 0;
  for (size_t i = 0; i < kLength; ++i) sum += static_cast<const volatile uint8_t*>(p)[i];
  return sum;
}

void absorbed(const std::string& dir) {
  const uint8_t* p = shrunk_mapping(dir + "/a");
  std::atomic<bool> faulted{false};
  unsigned sum;
  {
    qs::BusGuard guard(p, kLength, &faulted);
    sum = read_all(p);
  }
  check(faulted.load(), "fault not recorded");
  check(sum == 4096u * 0xAB, "pages past the fault are not zeros");
}

void expect_eio(const qs::Status& s, const char* what) {
  check(!s.ok() && s.error().message() == "quillstore: io error: Input/output error (os error 5)",
        what);
}

void reader(const std::string& dir) {
  const std::string path = dir + "/r.qs";
  std::vector<uint8_t> data(kLength, 7);
  qs::SaveOptions options;
  options.checksum = true;
  const qs::Status saved = qs::save_tensors(
      path, {qs::TensorInput{"t", qs::DType::U8, {kLength}, data.data(), kLength, {}}}, options);
  check(saved.ok(), "save");
  auto opened = qs::open_file(path, true);
  check(opened.ok(), "open");
  const qs::OpenFile& file = *opened;
  auto view = qs::tensor_bytes(file, "t");
  check(view.ok(), "tensor_bytes");
  check(::truncate(path.c_str(), 4096) == 0, "truncate");
  std::vector<uint8_t> out(kLength);
  expect_eio(qs::copy_bytes(file, *view, out.data()), "copy");
  auto stats = qs::tensor_stats(file, "t");
  expect_eio(stats.ok() ? qs::Status() : qs::Status(stats.error()), "stats");
  auto verified = qs::verify_open(file);
  expect_eio(verified.ok() ? qs::Status() : qs::Status(verified.error()), "verify");
}

void nested(const std::string& dir) {
  const uint8_t* p = shrunk_mapping(dir + "/a");
  const uint8_t* q = shrunk_mapping(dir + "/b");
  std::atomic<bool> outer{false}, inner{false};
  {
    qs::BusGuard g1(p, kLength, &outer);
    {
      qs::BusGuard g2(q, kLength, &inner);
      read_all(p);
    }
    check(outer.load() && !inner.load(), "wrong guard took the fault");
    read_all(q + 0);  // q's guard is gone: must not be absorbed by g1
  }
}

void threads(const std::string& dir) {
  std::vector<std::thread> pool;
  std::atomic<int> absorbed_count{0};
  for (int i = 0; i < 4; ++i) {
    pool.emplace_back([&, i] {
      const uint8_t* p = shrunk_mapping(dir + "/t" + std::to_string(i));
      std::atomic<bool> faulted{false};
      for (int round = 0; round < 100; ++round) {
        qs::BusGuard guard(p, kLength, &faulted);
        read_all(p);
      }
      if (faulted.load()) ++absorbed_count;
    });
  }
  for (auto& t : pool) t.join();
  check(absorbed_count.load() == 4, "a thread's fault was not absorbed");
}

void outside(const std::string& dir) {
  const uint8_t* p = shrunk_mapping(dir + "/a");
  const uint8_t* q = shrunk_mapping(dir + "/b");
  std::atomic<bool> faulted{false};
  qs::BusGuard guard(p, kLength, &faulted);
  read_all(q);
  fail("survived an unguarded fault");
}

void on_sigbus(int) {
  static const char kMessage[] = "chained\n";
  (void)!::write(1, kMessage, sizeof kMessage - 1);
  ::_exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bus_probe SCENARIO DIR\n");
    return 2;
  }
  const std::string scenario = argv[1], dir = argv[2];
  if (scenario == "absorbed") {
    absorbed(dir);
  } else if (scenario == "reader") {
    reader(dir);
  } else if (scenario == "nested") {
    nested(dir);  // ends in an unguarded fault: killed
  } else if (scenario == "threads") {
    threads(dir);
  } else if (scenario == "default") {
    outside(dir);
  } else if (scenario == "chained") {
    ::signal(SIGBUS, on_sigbus);
    outside(dir);
  } else if (scenario == "replaced") {
    absorbed(dir);
    ::signal(SIGBUS, on_sigbus);
    absorbed(dir);
    outside(dir);
  } else {
    std::fprintf(stderr, "unknown scenario %s\n", argv[1]);
    return 2;
  }
  std::puts("ok");
  return 0;
}
