// Reading the header text straight into Header records in one pass, with
// the record pieces of record_reader.h (the header, a tensor entry, a pair of
// offsets).
#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "format/header.h"
#include "format/json_cursor.h"
#include "format/record_reader.h"

namespace qs {
namespace {

using namespace records;

const std::string& dtype_choices() {
  static const std::string text = [] {
    std::string t = "one of ";
    for (size_t k = 0; k < kDTypeCount; ++k) {
      if (k) t += ", ";
      t += '`';
      t += kDTypes[k].name;
      t += '`';
    }
    return t;
  }();
  return text;
}

bool read_dtype(Reader& r, DType& out) {
  return read_unit_variant(
      r.c,
      [&out](std::string_view s) {
        const std::optional<DType> t = dtype_from_name(s);
        if (t) out = *t;
        return t.has_value();
      },
      dtype_choices);
}

constexpr Record<TensorInfo, 4> kTensorInfo{
    "struct TensorInfo",
    true,
    {{{"dtype", true, [](Reader& r, TensorInfo& t) { return read_dtype(r, t.dtype); }},
      {"shape", true, [](Reader& r, TensorInfo& t) { return read_shape(r, t.shape); }},
      {"data_offsets", true,
       [](Reader& r, TensorInfo& t) {
         Offsets o{&t.begin, &t.end};
         return read_record(r, kOffsets, o);
       }},
      {"metadata", false,
       [](Reader& r, TensorInfo& t) { return read_string_map(r, t.metadata); }}}}};

// One entry, its key's opening quote consumed. The entries read from `from`
// on are followed by others up to `until` (for sizing the table).
bool read_entry(Reader& r, TensorTable& out, size_t from, size_t until) {
  json::Cursor& c = r.c;
  std::string_view k;
  if (!c.parse_str(&k)) return false;
  std::string name(k);
  const uint64_t hash = out.hash_of(name);
  TensorInfo info;
  if (!c.colon() || !read_record(r, kTensorInfo, info)) return false;
  out.insert_or_assign(std::move(name), std::move(info), hash);
  if (out.size() == 1) {
    // Entries tend to be alike: size the table from the first one so a
    // large header does not regrow (and move) it again and again. Capped,
    // as the estimate can be far off: at one entry per 128 bytes of text
    // the table's slots take at most half a byte per byte of text.
    constexpr size_t kMinEntryBytes = 32;
    const size_t per_entry = std::max(c.offset() - from, kMinEntryBytes);
    const size_t rest = until > c.offset() ? until - c.offset() : 0;
    out.reserve(std::min(rest / per_entry + 1, rest / (4 * kMinEntryBytes) + 1));
  }
  return true;
}

// How far a part of the entries got.
enum class PartEnd : uint8_t {
  Failed,   // a fault, recorded in the cursor
  Stopped,  // an entry ended exactly at the part's stop
  Closed,   // the tensors object's closing brace is next
  Dropped,  // no longer needed
};

// Entries from the cursor on: the first of the object when `first`, else
// the one after the comma the cursor is at. Goes on until the object's
// closing brace, or stops where an entry ends exactly at `stop`. Once past
// `stop` it tells the parts after it, from `dropped` on, that their start
// was no entry's end.
PartEnd read_entries(Reader& r, TensorTable& out, bool first, size_t stop, size_t index,
                     std::atomic<size_t>* dropped) {
  json::Cursor& c = r.c;
  const size_t from = c.offset();
  bool more = true;
  for (;;) {
    if (dropped && index >= dropped->load(std::memory_order_relaxed)) return PartEnd::Dropped;
    if (!c.next_key(&first, &more)) return PartEnd::Failed;
    if (!more) return PartEnd::Closed;
    // This part's own share sizes its table; the first part's table takes
    // every later part's entries, so it is sized for all of them.
    if (!read_entry(r, out, from, index == 0 ? c.size() : std::min(stop, c.size())))
      return PartEnd::Failed;
    if (c.offset() == stop) return PartEnd::Stopped;
    if (c.offset() > stop && dropped) {
      size_t d = dropped->load();
      while (d > index + 1 && !dropped->compare_exchange_weak(d, index + 1)) {
      }
    }
  }
}

// Large headers have their entries read in parts. A part starts where an
// entry ends in the indented text this format's writers produce: its closing
// brace alone on a line indented by four spaces and the next key on the line
// after. A raw line break is never inside a JSON string, so that guess is
// almost always right, but it is trusted only once the part before it,
// itself started where the one before it ended, has ended an entry exactly
// there; otherwise that part reads on to the end and the later ones are
// dropped. The table and the first fault are exactly those of one pass.
//
// There are more parts than threads, and every thread, this one included,
// takes the next part nobody has taken: on a machine whose cores are busy
// with other work, a thread that is not run does not hold back the rest.
constexpr std::string_view kEntryEnd = "\n    },\n    \"";
constexpr size_t kPartBytes = size_t{1} << 20;  // the least text worth a part
constexpr size_t kMaxParts = 8;
constexpr size_t kPartsPerThread = 2;

// Where the parts after the first start: the offset of the comma after an
// entry's closing brace. None when the text is too short to share.
std::vector<size_t> part_starts(std::string_view text, size_t from, size_t threads) {
  const size_t n = text.size() - from;
  if (threads < 2) return {};
  const size_t parts = std::min({threads * kPartsPerThread, n / kPartBytes, kMaxParts});
  std::vector<size_t> starts;
  for (size_t k = 1; k < parts; ++k) {
    const size_t at = text.find(kEntryEnd, std::max(from + n / parts * k,
                                                    starts.empty() ? from : starts.back()));
    if (at == std::string_view::npos) break;
    starts.push_back(at + 6);  // the comma after the brace
  }
  return starts;
}

struct Part {
  explicit Part(std::string_view text) : reader(text) {}
  Reader reader;
  TensorTable table;
  size_t stop = std::string_view::npos;
  PartEnd end = PartEnd::Dropped;
  std::exception_ptr thrown;
};

bool read_tensors(Reader& r, TensorTable& out) {
  json::Cursor& c = r.c;
  if (!c.open('{', "a map")) return false;
  const std::string_view text(reinterpret_cast<const char*>(c.data()), c.size());
  const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  const std::vector<size_t> starts = part_starts(text, c.offset(), threads);
  if (starts.empty()) {
    return c.finish(read_entries(r, out, true, std::string_view::npos, 0, nullptr) ==
                        PartEnd::Closed,
                    false);
  }
  // Part 0 is this thread's, read into `out`; part k > 0 is parts[k - 1],
  // starting at starts[k - 1].
  std::atomic<size_t> dropped{starts.size() + 1};
  std::vector<std::unique_ptr<Part>> parts;
  for (size_t k = 1; k <= starts.size(); ++k) {
    parts.push_back(std::make_unique<Part>(text));
    Part& p = *parts.back();
    p.reader.c.resume_at(starts[k - 1], c.depth());
    if (k < starts.size()) p.stop = starts[k];
  }
  std::atomic<size_t> next{0};
  const auto take_parts = [&] {
    for (size_t j; (j = next.fetch_add(1)) < parts.size();) {
      Part& p = *parts[j];
      try {
        p.end = read_entries(p.reader, p.table, false, p.stop, j + 1, &dropped);
      } catch (...) {
        p.thrown = std::current_exception();
      }
    }
  };
  std::vector<std::thread> workers;
  struct Joiner {
    std::vector<std::thread>& workers;
    std::atomic<size_t>& dropped;
    ~Joiner() {
      dropped.store(0);
      for (auto& t : workers) {
        if (t.joinable()) t.join();
      }
    }
  } joiner{workers, dropped};
  for (size_t t = 1; t < std::min(threads, parts.size() + 1); ++t) {
    try {
      workers.emplace_back(take_parts);
    } catch (const std::system_error&) {
      break;  // no thread to be had: those running take the rest
    }
  }
  PartEnd end = read_entries(r, out, true, starts[0], 0, &dropped);
  // Parts nobody has taken yet are read here, whether or not they will be
  // used: deciding that would mean waiting for the parts before them.
  if (end == PartEnd::Stopped) take_parts();
  for (auto& t : workers) t.join();
  for (size_t k = 0; end == PartEnd::Stopped && k < parts.size(); ++k) {
    Part& p = *parts[k];
    if (p.thrown) std::rethrow_exception(p.thrown);
    out.append(std::move(p.table));
    c.take_over(p.reader.c);
    end = p.end;
  }
  // Stopped with no part after it: the rest is this thread's.
  if (end == PartEnd::Stopped) {
    end = read_entries(r, out, false, std::string_view::npos, 0, nullptr);
  }
  return c.finish(end == PartEnd::Closed, false);
}

constexpr Record<Header, 5> kHeader{
    "struct Header",
    true,
    {{{"format", true, [](Reader& r, Header& h) { return r.c.read_string(&h.format); }},
      {"format_version", true,
       [](Reader& r, Header& h) { return r.c.read_u32(&h.format_version); }},
      {"created_by", false, [](Reader& r, Header& h) { return r.c.read_string(&h.created_by); }},
      {"global_metadata", false,
       [](Reader& r, Header& h) { return read_string_map(r, h.global_metadata); }},
      {"tensors", true, [](Reader& r, Header& h) { return read_tensors(r, h.tensors); }}}}};

}  // namespace

Result<Header> read_header_text(std::string_view text) {
  Reader r(text);
  Header h;
  if (read_record(r, kHeader, h) && r.c.end()) return h;
  return r.c.error();
}

}  // namespace qs
