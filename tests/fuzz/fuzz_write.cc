// Fuzz target: the writer. Arbitrary tensor lists and options go through a
// save and then an append; every file written must open with its footer
// verified and hold exactly what was given, the digests a save returns must
// be those of the file's head and of each tensor, every refused write must
// leave the file as it was, with no temporary file behind, and a save streamed
// into a memory file must give exactly the bytes the saved file holds.
//
// Input, consumed by FuzzedDataProvider: options, the saved tensors, the
// appended tensors and extra global metadata. Names and metadata are valid
// UTF-8 (what the binding hands the core) drawn from control characters,
// quotes, backslashes and non-ASCII; shapes include scalars, zero and huge
// dimensions, and data lengths are sometimes wrong on purpose.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/xxh3.h"
#include "reader/open_file.h"
#include "writer/writer.h"

namespace {

struct Tensor {
  std::string name;
  qs::DType dtype;
  std::vector<uint64_t> shape;
  std::vector<uint8_t> data;
  qs::StringMap metadata;
};

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "fuzz_write: %s %s\n", what, detail.c_str());
  std::abort();
}

void append_utf8(std::string& s, uint32_t cp) {
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string text(FuzzedDataProvider& in, size_t max_chars) {
  static constexpr uint32_t kPicks[] = {'"', '\\', '/', 0, '\n', 0x7F, 0xE9, 0x2028, 0xFEFF,
                                        0x1F600, 0x10FFFF, 'a', '.'};
  std::string s;
  const size_t n = in.ConsumeIntegralInRange<size_t>(0, max_chars);
  for (size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
    uint32_t cp;
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0: cp = kPicks[in.ConsumeIntegralInRange<size_t>(0, std::size(kPicks) - 1)]; break;
      case 1: cp = in.ConsumeIntegralInRange<uint32_t>(0, 0x7F); break;
      default: cp = in.ConsumeIntegralInRange<uint32_t>(0, 0x10FFFF); break;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // no surrogates in UTF-8
    append_utf8(s, cp);
  }
  return s;
}

qs::StringMap metadata(FuzzedDataProvider& in) {
  qs::StringMap m;
  const int n = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < n; ++i) m.insert_or_assign(text(in, 6), text(in, 8));
  return m;
}

std::vector<Tensor> tensors(FuzzedDataProvider& in) {
  std::vector<Tensor> out;
  const int n = in.ConsumeIntegralInRange(0, 5);
  for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) {
    Tensor t;
    // Repeats of earlier names come up often enough to reach the duplicate check.
    t.name = (!out.empty() && in.ConsumeIntegralInRange(0, 15) == 0) ? out.back().name
                                                                   : text(in, 12);
    t.dtype = static_cast<qs::DType>(in.ConsumeIntegralInRange<size_t>(0, qs::kDTypeCount - 1));
    const int rank = in.ConsumeIntegralInRange(0, 4);
    for (int d = 0; d < rank; ++d) {
      t.shape.push_back(in.ConsumeIntegralInRange(0, 15) == 0
                            ? in.ConsumeIntegral<uint64_t>()
                            : in.ConsumeIntegralInRange<uint64_t>(0, 6));
    }
    uint64_t bytes = qs::expected_bytes(t.dtype, t.shape);
    if (bytes > 4096 || in.ConsumeIntegralInRange(0, 31) == 0) {
      bytes = in.ConsumeIntegralInRange<uint64_t>(0, 64);
    }
    t.data = in.ConsumeBytes<uint8_t>(bytes);
    t.data.resize(bytes);
    if (in.ConsumeBool()) t.metadata = metadata(in);
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<qs::TensorInput> inputs(const std::vector<Tensor>& ts) {
  std::vector<qs::TensorInput> out;
  for (const Tensor& t : ts) {
    out.push_back(qs::TensorInput{t.name, t.dtype, t.shape, t.data.data(), t.data.size(),
                                  t.metadata});
  }
  return out;
}

std::string file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "<absent>";
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The bytes of the same save streamed into a memory file; the plan must
// be refused exactly when the save was.
void streams_as_saved(const std::vector<qs::TensorInput>& tensors, const qs::SaveOptions& options,
                      const qs::Status& saved, const std::string& path) {
  qs::Result<qs::WritePlan> plan = qs::plan_save(tensors, options);
  if (plan.ok() != saved.ok()) fail("plan and save disagree");
  if (!plan.ok()) return;
  const int fd = ::memfd_create("fuzz_write", MFD_CLOEXEC);
  if (fd < 0) fail("memfd_create");
  const qs::Status s = qs::write_stream(fd, *plan);
  if (!s) fail("stream failed", s.error().message());
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("fstat");
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  if (::pread(fd, bytes.data(), bytes.size(), 0) != st.st_size) fail("pread");
  ::close(fd);
  if (bytes != file_bytes(path)) fail("streamed bytes differ from the saved file");
}

void no_temporary_left(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) fail("opendir");
  while (const dirent* e = ::readdir(d)) {
    if (std::strstr(e->d_name, ".qs.tmp.") != nullptr) fail("temporary file left", e->d_name);
  }
  ::closedir(d);
}

void refused(const qs::Status& s, const std::string& path, const std::string& before,
             const std::string& dir) {
  // Only the checks on the tensors given may refuse a write here.
  const std::string message = s.error().message();
  if (message.rfind("quillstore: malformed header: ", 0) != 0 &&
      message.rfind("quillstore: duplicate tensor name ", 0) != 0) {
    fail("unexpected error", message);
  }
  if (file_bytes(path) != before) fail("refused write changed the file", s.error().message());
  no_temporary_left(dir);
}

void holds(const std::string& path, const std::vector<Tensor>& expected,
           const qs::StringMap& global, bool checksum, bool compress) {
  qs::Result<qs::OpenFile> opened = qs::open_file(path, /*verify=*/true);
  if (!opened) fail("written file does not open", opened.error().message());
  const qs::OpenFile& f = *opened;
  if (f.has_checksum != checksum || f.is_compressed != compress) fail("flags differ");
  if (f.header.global_metadata != global) fail("global metadata differs");
  if (f.header.tensors.size() != expected.size()) fail("tensor count differs");
  size_t i = 0;
  for (const auto& e : f.header.tensors) {
    const Tensor& t = expected[i++];
    if (e.name != t.name) fail("name or order differs", e.name);
    if (e.info.dtype != t.dtype || e.info.shape != t.shape || e.info.metadata != t.metadata) {
      fail("tensor info differs", e.name);
    }
    qs::Result<qs::ByteView> view = qs::entry_bytes(f, e);
    if (!view) fail("tensor bytes unreadable", view.error().message());
    std::vector<uint8_t> copy(view->size);
    if (!qs::copy_bytes(f, *view, copy.data()).ok() || copy != t.data) {
      fail("tensor bytes differ", e.name);
    }
  }
}

// A directory of our own, in memory where possible (every write syncs),
// removed again when the fuzzer exits.
struct Scratch {
  std::string dir;
  std::string path;
  Scratch() {
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    dir = std::string(base) + "/fuzz_write.XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) fail("mkdtemp");
    path = dir + "/t.qs";
  }
  ~Scratch() {
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }
};

// The digests a save returned are the XXH3-64 of the file's bytes before the
// blob and of each tensor's bytes as given.
void matches_digests(const std::string& path, const std::vector<Tensor>& saved,
                     const qs::WriteDigests& digests) {
  if (digests.pieces.size() != saved.size()) fail("digest count", path);
  for (size_t i = 0; i < saved.size(); ++i) {
    if (digests.pieces[i] != qs::Xxh3::of(saved[i].data.data(), saved[i].data.size()))
      fail("tensor digest", saved[i].name);
  }
  const std::string raw = file_bytes(path);
  const auto opened = qs::open_file(path, false);
  if (!opened.ok()) fail("reopen", path);
  const uint64_t start = opened->regions.data_start;
  if (digests.head != qs::Xxh3::of(reinterpret_cast<const uint8_t*>(raw.data()), start))
    fail("head digest", path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Scratch scratch;
  const std::string& dir = scratch.dir;
  const std::string& path = scratch.path;
  ::unlink(path.c_str());
  FuzzedDataProvider in(data, size);

  qs::SaveOptions options;
  options.checksum = in.ConsumeBool();
  options.compress = in.ConsumeBool();
  options.compress_level = in.ConsumeIntegralInRange(-7, 9);
  if (in.ConsumeBool()) options.global_metadata = metadata(in);
  std::vector<Tensor> saved = tensors(in);
  std::vector<Tensor> added = tensors(in);
  std::optional<qs::StringMap> extra;
  if (in.ConsumeBool()) extra = metadata(in);

  const bool digested = in.ConsumeBool();
  qs::WriteDigests digests;
  const qs::Status s =
      qs::save_tensors(path, inputs(saved), options, digested ? &digests : nullptr);
  streams_as_saved(inputs(saved), options, s, path);
  if (!s) return refused(s, path, "<absent>", dir), 0;
  qs::StringMap global = options.global_metadata.value_or(qs::StringMap{});
  holds(path, saved, global, options.checksum, options.compress);
  no_temporary_left(dir);
  if (digested) matches_digests(path, saved, digests);

  const std::string before = file_bytes(path);
  const qs::Status a = qs::append_tensors(path, inputs(added), extra);
  if (!a) return refused(a, path, before, dir), 0;
  if (extra) {
    for (const auto& [k, v] : *extra) global.insert_or_assign(k, v);
  }
  saved.insert(saved.end(), added.begin(), added.end());
  holds(path, saved, global, options.checksum, options.compress);
  no_temporary_left(dir);
  return 0;
}
