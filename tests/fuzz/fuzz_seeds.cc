// Writes the seed corpora of the fuzz targets, deterministically:
//   OUT/header/  every header text of the JSON test vectors
//   OUT/open/    files written by the writer (every type, compressed or not,
//                with or without a footer) plus each vector's text wrapped in
//                a file; each starts with the fuzz_open options byte.
//   OUT/safetensors/  safetensors files: every type the format names, with
//                metadata, empty, padded as its writer pads.
//
// Usage: fuzz_seeds VECTORS.jsonl OUT
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "format/header.h"
#include "format/layout.h"
#include "format/safetensors.h"
#include "base/sha256.h"
#include "writer/writer.h"

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kVerify = 0x01;

std::string decode_base64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : in) {
    const int v = value(c);
    if (v < 0) continue;  // '=' padding
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// The header texts of the vectors file, one JSON object per line with a
// "text_b64" member.
std::vector<std::string> vector_texts(const char* path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "fuzz_seeds: cannot read %s\n", path);
    std::exit(1);
  }
  std::vector<std::string> texts;
  const std::string key = "\"text_b64\": \"";
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find(key);
    if (at == std::string::npos) continue;
    const size_t begin = at + key.size();
    const size_t end = line.find('"', begin);
    texts.push_back(decode_base64(std::string_view(line).substr(begin, end - begin)));
  }
  return texts;
}

void write_seed(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "fuzz_seeds: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// Header text in a file of its own, with a zero blob large enough for every
// range when that is small; the footer is added when asked.
std::optional<std::string> wrap_header(const std::string& text, bool checksum) {
  uint64_t blob = 0;
  if (qs::Result<qs::Header> header = qs::read_header_text(text)) blob = qs::largest_end(header->tensors);
  if (blob > 4096) return std::nullopt;
  const auto prefix = qs::Prefix::current(checksum ? qs::kFlagChecksum : 0, text.size()).encode();
  std::string file(prefix.begin(), prefix.end());
  file += text;
  file.append(qs::padding_for(text.size()), '\0');
  file.append(blob, '\0');
  if (checksum) {
    qs::Sha256 sha;
    sha.update(reinterpret_cast<const uint8_t*>(file.data()) + qs::kPrefixSize,
               file.size() - qs::kPrefixSize);
    const qs::Digest digest = sha.finish();
    file.append(digest.begin(), digest.end());
  }
  return file;
}

// A compressed file whose header declares 4 KiB and whose blob, a zstd frame
// of run-length blocks (4 stored bytes per 128 KiB), inflates to `blocks`
// times 128 KiB; `stated`: the frame header states that size.
std::string bomb(uint64_t blocks, bool stated) {
  constexpr uint64_t kBlock = 1 << 17;
  const std::string text = qs::serialize_header([] {
    qs::Header h;
    h.format = std::string(qs::kFormatName);
    h.format_version = qs::kFormatVersion;
    h.tensors.insert_or_assign("t", qs::TensorInfo{qs::DType::U8, {4096}, 0, 4096, {}});
    return h;
  }());
  const auto prefix = qs::Prefix::current(qs::kFlagCompressed, text.size()).encode();
  std::string file(prefix.begin(), prefix.end());
  file += text;
  file.append(qs::padding_for(text.size()), '\0');
  file += "\x28\xb5\x2f\xfd";  // the frame's magic, little-endian
  file += stated ? '\xc0' : '\x00';  // an 8-byte content size, or none
  file += '\x38';                    // a 128 KiB window
  const uint64_t total = blocks * kBlock;
  if (stated) {
    for (int k = 0; k < 8; ++k) file += static_cast<char>(total >> (8 * k));
  }
  for (uint64_t i = 0; i < blocks; ++i) {
    // Bit 0: the last block; bits 1-2: type 1, run-length; then the size.
    const uint64_t block = (i + 1 == blocks ? 1u : 0u) | 1u << 1 | kBlock << 3;
    file += static_cast<char>(block);
    file += static_cast<char>(block >> 8);
    file += static_cast<char>(block >> 16);
    file += '\0';
  }
  return file;
}

// A small deterministic pattern with zeros, extremes and (for float types)
// NaN and infinity bit patterns among ordinary values.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = (i % 7 == 0) ? 0 : (i % 11 == 0) ? 0xff : static_cast<uint8_t>(x);
  }
  return out;
}

struct Case {
  std::string name;
  std::vector<qs::TensorInput> tensors;
  std::vector<std::vector<uint8_t>> data;  // kept alive for the borrowed views
  qs::SaveOptions options;
};

qs::TensorInput make_input(std::string name, qs::DType dtype, std::vector<uint64_t> shape,
                           const std::vector<uint8_t>& bytes, qs::StringMap metadata = {}) {
  qs::TensorInput t;
  t.name = std::move(name);
  t.dtype = dtype;
  t.shape = std::move(shape);
  t.data = bytes.data();
  t.size = bytes.size();
  t.metadata = std::move(metadata);
  return t;
}

std::vector<Case> writer_cases() {
  std::vector<Case> cases;
  for (int variant = 0; variant < 4; ++variant) {
    qs::SaveOptions options;
    options.checksum = variant & 1;
    options.compress = variant & 2;
    const std::string suffix = "-" + std::to_string(variant);

    cases.push_back({"empty" + suffix, {}, {}, options});

    // Every element type, with a ragged element count so the statistics run
    // both their four-wide body and their tail.
    for (size_t t = 0; t < qs::kDTypeCount; ++t) {
      const auto dtype = static_cast<qs::DType>(t);
      Case c{"dtype-" + std::string(qs::dtype_name(dtype)) + suffix, {}, {}, options};
      c.data.reserve(3);
      c.data.push_back(pattern(7 * qs::dtype_size(dtype), static_cast<uint32_t>(t)));
      c.data.push_back(pattern(qs::dtype_size(dtype), static_cast<uint32_t>(t) + 100));
      c.data.push_back({});
      c.tensors.push_back(make_input("v", dtype, {7}, c.data[0]));
      c.tensors.push_back(make_input("scalar", dtype, {}, c.data[1]));
      c.tensors.push_back(make_input("empty", dtype, {0, 3}, c.data[2]));
      cases.push_back(std::move(c));
    }

    // Longer than one statistics block (512 elements), ending in a ragged
    // tail, so the pipelined pass over several blocks is reached.
    Case large{"large" + suffix, {}, {}, options};
    const std::pair<qs::DType, uint64_t> large_tensors[] = {
        {qs::DType::U8, 2051}, {qs::DType::F16, 1537}, {qs::DType::F32, 1029},
        {qs::DType::U64, 517}, {qs::DType::C128, 1030}};
    large.data.reserve(std::size(large_tensors));
    for (const auto& [dtype, count] : large_tensors) {
      large.data.push_back(pattern(count * qs::dtype_size(dtype), static_cast<uint32_t>(count)));
      large.tensors.push_back(
          make_input(std::string(qs::dtype_name(dtype)), dtype, {count}, large.data.back()));
    }
    cases.push_back(std::move(large));

    // Zeros of both signs in different lanes: the minimum and maximum keep
    // the first one seen.
    Case zeros{"signed-zeros" + suffix, {}, {}, options};
    const float f32_a[] = {1.0f, 0.0f, 2.0f, -0.0f, 3.0f};
    const float f32_b[] = {-0.0f, 5.0f, 0.0f, 1.0f, 0.0f, -0.0f, 2.0f};
    const double f64_c[] = {-1.0, -2.0, 0.0, -0.0, -3.0, -0.0};
    const uint16_t f16_d[] = {0x8000, 0x0000, 0x0000, 0x8000, 0x0000};
    auto raw = [](const auto& values) {
      const auto* p = reinterpret_cast<const uint8_t*>(values);
      return std::vector<uint8_t>(p, p + sizeof values);
    };
    zeros.data = {raw(f32_a), raw(f32_b), raw(f64_c), raw(f16_d)};
    zeros.tensors.push_back(make_input("a", qs::DType::F32, {5}, zeros.data[0]));
    zeros.tensors.push_back(make_input("b", qs::DType::F32, {7}, zeros.data[1]));
    zeros.tensors.push_back(make_input("c", qs::DType::F64, {6}, zeros.data[2]));
    zeros.tensors.push_back(make_input("d", qs::DType::F16, {5}, zeros.data[3]));
    cases.push_back(std::move(zeros));

    Case meta{"metadata" + suffix, {}, {}, options};
    meta.options.global_metadata = qs::StringMap{{"a", "1"}, {"\xc3\xa9t\xc3\xa9", "\"q\"\n"}};
    meta.data.reserve(2);
    meta.data.push_back(pattern(24, 7));
    meta.data.push_back(pattern(16, 8));
    meta.tensors.push_back(make_input("w\xe2\x82\xac", qs::DType::F32, {2, 3}, meta.data[0],
                                      {{"unit", "m/s"}, {"\x01", "\\"}}));
    meta.tensors.push_back(make_input("b", qs::DType::F64, {2}, meta.data[1]));
    cases.push_back(std::move(meta));
  }
  return cases;
}

// A safetensors file of `tensors` (name, type, shape) laid out in order, with
// `metadata` as its "__metadata__" text when not empty, the header padded
// with spaces to a multiple of 8 when `pad`.
struct StEntry {
  std::string name;
  std::string_view type;
  std::vector<uint64_t> shape;
};

std::string safetensors_file(const std::vector<StEntry>& tensors, const std::string& metadata,
                             bool pad) {
  std::string text = "{";
  if (!metadata.empty()) text += "\"__metadata__\":" + metadata;
  uint64_t offset = 0;
  for (const StEntry& t : tensors) {
    uint64_t bits = 8;
    for (const qs::SafetensorsType& row : qs::kSafetensorsTypes) {
      if (row.name == t.type) bits = row.bits;
    }
    for (const uint64_t d : t.shape) bits *= d;
    if (text.size() > 1) text += ",";
    text += "\"" + t.name + "\":{\"dtype\":\"" + std::string(t.type) + "\",\"shape\":[";
    for (size_t i = 0; i < t.shape.size(); ++i) text += (i ? "," : "") + std::to_string(t.shape[i]);
    text += "],\"data_offsets\":[" + std::to_string(offset) + "," +
            std::to_string(offset + bits / 8) + "]}";
    offset += bits / 8;
  }
  text += "}";
  if (pad) text.append((8 - text.size() % 8) % 8, ' ');
  std::string file;
  for (int k = 0; k < 8; ++k) file += static_cast<char>(static_cast<uint64_t>(text.size()) >> (8 * k));
  file += text;
  const std::vector<uint8_t> data = pattern(static_cast<size_t>(offset), 3);
  file.append(data.begin(), data.end());
  return file;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_seeds VECTORS.jsonl OUT\n");
    return 2;
  }
  const fs::path out = argv[2];
  fs::create_directories(out / "header");
  fs::create_directories(out / "open");
  fs::create_directories(out / "safetensors");
  const std::string options(1, static_cast<char>(kVerify));

  const std::vector<std::string> texts = vector_texts(argv[1]);
  size_t n = 0;
  for (const std::string& text : texts) {
    char name[32];
    std::snprintf(name, sizeof name, "vector-%04zu", n++);
    write_seed(out / "header" / name, text);
    if (const auto file = wrap_header(text, n % 2 == 0)) {
      write_seed(out / "open" / name, options + *file);
    }
  }

  const fs::path scratch = out / "scratch.quillstore";
  size_t written = 0;
  for (const Case& c : writer_cases()) {
    const qs::Status status = qs::save_tensors(scratch.string(), c.tensors, c.options);
    if (!status) {
      std::fprintf(stderr, "fuzz_seeds: %s: %s\n", c.name.c_str(),
                   status.error().message().c_str());
      return 1;
    }
    write_seed(out / "open" / ("writer-" + c.name), options + read_all(scratch));
    ++written;
  }
  fs::remove(scratch);
  // 1.5 GiB each from under 64 KiB: far past the target's memory limit,
  // unless decoding stops at the declared 4 KiB.
  write_seed(out / "open" / "bomb", options + bomb(12288, false));
  write_seed(out / "open" / "bomb-stated", options + bomb(12288, true));

  std::vector<StEntry> every_type;
  for (const qs::SafetensorsType& t : qs::kSafetensorsTypes) {
    every_type.push_back({std::string(t.name), t.name, {2, 4}});
    every_type.push_back({std::string(t.name) + ".scalar", t.name, {}});
    every_type.push_back({std::string(t.name) + ".empty", t.name, {0, 3}});
  }
  write_seed(out / "safetensors" / "every-type", safetensors_file(every_type, "", true));
  write_seed(out / "safetensors" / "metadata",
             safetensors_file({{"w", "F32", {3}}, {"b", "BF16", {2, 2}}},
                              "{\"format\":\"pt\",\"k\":\"v\"}", false));
  write_seed(out / "safetensors" / "empty", safetensors_file({}, "", true));
  std::printf("fuzz_seeds: %zu header texts, %zu written files\n", texts.size(), written);
  return 0;
}
