// Reads header texts from stdin and prints what the header reader makes of
// each, one JSON line per text, so a test can drive many cases in one run.
//
// Input: per case, a line with the decimal byte count, then that many bytes.
// Output: {"ok":true,"parsed":{...}} with every u64 as a decimal string and
// both metadata maps as [key, value] pairs in map order, or
// {"ok":false,"error":"<detail>"} with the detail of the MalformedHeader error.
#include <cstdio>
#include <iostream>
#include <string>

#include "format/header.h"

namespace {

void put_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void put_u64(std::string& out, uint64_t v) { put_string(out, std::to_string(v)); }

void put_map(std::string& out, const qs::StringMap& m) {
  out += '[';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    out += '[';
    put_string(out, k);
    out += ',';
    put_string(out, v);
    out += ']';
  }
  out += ']';
}

std::string render(const qs::Result<qs::Header>& r) {
  std::string out;
  if (!r.ok()) {
    out = "{\"ok\":false,\"error\":";
    put_string(out, r.error().detail());
    out += '}';
    return out;
  }
  const qs::Header& h = r.value();
  out = "{\"ok\":true,\"parsed\":{\"format\":";
  put_string(out, h.format);
  out += ",\"format_version\":" + std::to_string(h.format_version) + ",\"created_by\":";
  put_string(out, h.created_by);
  out += ",\"global_metadata\":";
  put_map(out, h.global_metadata);
  out += ",\"tensors\":[";
  bool first = true;
  for (const auto& e : h.tensors) {
    if (!first) out += ',';
    first = false;
    out += '[';
    put_string(out, e.name);
    out += ',';
    put_string(out, qs::dtype_name(e.info.dtype));
    out += ",[";
    for (size_t k = 0; k < e.info.shape.size(); ++k) {
      if (k) out += ',';
      put_u64(out, e.info.shape[k]);
    }
    out += "],[";
    put_u64(out, e.info.begin);
    out += ',';
    put_u64(out, e.info.end);
    out += "],";
    put_map(out, e.info.metadata);
    out += ']';
  }
  out += "]}}";
  return out;
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  std::string text;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    const size_t n = std::stoull(line);
    text.resize(n);
    if (n && !std::cin.read(text.data(), static_cast<std::streamsize>(n))) {
      std::fprintf(stderr, "header_probe: input ends inside a case\n");
      return 2;
    }
    std::string out = render(qs::read_header_text(text));
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return 0;
}
