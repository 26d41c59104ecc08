// Reading a header that did not come from a local file: header_span(),
// regions() and parse_header() run opening's own checks on bytes the caller
// fetched, and the Header type holds the result. Header.stats() computes a
// tensor's statistics from bytes the caller fetched.
#include <new>
#include <optional>

#include "engine/engine.h"
#include "reader/open_file.h"
#include "stats/stats.h"

namespace qs::py {
namespace {

// A parsed header together with the layout it was checked against; neither changes after
// new_header builds it.
struct HeaderState {
  Header header;
  Layout layout;
};

struct HeaderObject {
  PyObject_HEAD
  HeaderState state;  // built with placement new, destroyed in tp_dealloc
};

HeaderState& state_of(PyObject* self) { return reinterpret_cast<HeaderObject*>(self)->state; }

struct HeaderTraits {
  // Nothing has to be pinned: the header lives as long as the object, so header() never returns
  // nullptr.
  struct Pin {};  // a Header never changes or closes
  static const Header* header(PyObject* self, Pin*) { return &state_of(self).header; }
  static const Layout& layout(PyObject* self) { return state_of(self).layout; }
  static const Signature info_sig;
};
const Signature HeaderTraits::info_sig{"Header.info()", {"name"}, 1};

using Queries = Described<HeaderTraits>;

// Both name and data are required.
const Signature kStatsSig{"Header.stats()", {"name", "data"}, 2};

// Checks that `data` is exactly the tensor's bytes, first against its span in the blob and then
// against its shape times its element size, before computing statistics without the lock.
PyObject* header_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    std::string_view name;
    HeldBuffer data;
    if (!bind_fast(kStatsSig, args, nargs, kwnames, a) || !to_text(a[0], "name", &name) ||
        !to_bytes_like(a[1], "data", &data))
      return nullptr;
    const TensorTable& tensors = state_of(self).header.tensors;
    const size_t pos = tensors.find(name);
    // An unknown name raises the same core error an open file's lookup gives.
    if (pos == TensorTable::npos) return raise(QsError::tensor_not_found(name));
    const TensorInfo& info = tensors.at(pos).info;
    // Validation bounded begin <= end by the blob.
    const uint64_t nbytes = info.end - info.begin;
    // Example: a tensor spanning 64..192 has nbytes 128, so data of 100 bytes raises ValueError
    // naming both sizes.
    if (data.size() != nbytes) {
      PyRef shown(str_of(name));
      if (!shown) return nullptr;
      PyErr_Format(PyExc_ValueError,
                   "quillstore: Header.stats() takes the %llu bytes of tensor %R, got %llu",
                   static_cast<unsigned long long>(nbytes), shown.get(),
                   static_cast<unsigned long long>(data.size()));
      return nullptr;
    }
    // The check tensor_stats runs on an open file's bytes.
    const uint64_t expected = element_count(info.shape) * dtype_size(info.dtype);
    if (nbytes != expected) {
      return raise(QsError::malformed(detail::stats_size_mismatch(nbytes, expected)));
    }
    std::optional<TensorStats> stats;
    {
      // The export in `data` keeps the bytes in place.
      WithoutGil unlocked;
      // compute_stats returns its statistics directly, with no Result, so nothing can fail past
      // the checks above.
      stats.emplace(compute_stats(info.dtype, info.shape, ByteView{data.data(), data.size()}));
    }
    return stats_dict(*stats);
  });
}

// Runs HeaderState's destructor, which placement new left to this function, before freeing the
// memory and releasing the instance's type reference.
void header_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  state_of(self).~HeaderState();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  (free_fn ? free_fn : PyObject_Free)(self);
  Py_DECREF(type);
}

PyObject* header_repr(PyObject* self) {
  return PyUnicode_FromFormat("<_qsengine.Header with %zd tensors>",
                              static_cast<Py_ssize_t>(state_of(self).header.tensors.size()));
}

PyMethodDef kMethods[] = {
    QS_DESCRIBED_METHODS(Queries),
    {"stats", QS_FASTCALL(header_stats), METH_FASTCALL | METH_KEYWORDS,
     "stats($self, name, data)\n--\n\n"
     "Summary statistics of one tensor computed from `data`, its bytes as the\n"
     "file holds them: dtype, shape, nbytes, count, min, max, mean, stddev, nnz."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    QS_LAYOUT_GETSET(Queries),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(header_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(header_repr)},
    {Py_mp_length, reinterpret_cast<void*>(Queries::length)},
    {Py_sq_contains, reinterpret_cast<void*>(Queries::contains)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(
                    "The checked header of a file, from parse_header() (or of a safetensors\n"
                    "file, from parse_safetensors()).")},
    {0, nullptr},
};

// Python code cannot call Header(); new_header is the only way to build one, so every Header comes
// from a checked parse.
PyType_Spec kSpec = {
    "_qsengine.Header", static_cast<int>(sizeof(HeaderObject)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots,
};

// Created on first use and kept for the process; a failed creation is retried on the next call.
PyObject* the_type() {
  static PyObject* type = nullptr;  // lives until the process ends
  if (!type) type = PyType_FromSpec(&kSpec);
  return type;
}

// The bytes the region checks read must be there: the prefix, unless the
// object is shorter than one (then the checks refuse it by its size alone).
bool holds_prefix(const HeldBuffer& bytes, uint64_t object_size, const char* function) {
  // A file shorter than kPrefixSize only needs all of its bytes: a 10-byte object is accepted with
  // 10 bytes, and check_regions then rejects it by its size.
  const uint64_t needed = std::min(object_size, kPrefixSize);
  if (bytes.size() >= needed) return true;
  PyErr_Format(PyExc_ValueError, "quillstore: %s needs the first %llu bytes of the file, got %llu",
               function, static_cast<unsigned long long>(needed),
               static_cast<unsigned long long>(bytes.size()));
  return false;
}

// The bytes a header is parsed from must reach data_start.
bool holds_header(const HeldBuffer& bytes, const Regions& regions, const char* function) {
  // data_start comes from check_regions, so this check only runs once the prefix has been
  // validated.
  if (bytes.size() >= regions.data_start) return true;
  PyErr_Format(PyExc_ValueError,
               "quillstore: %s needs the first %llu bytes of the file (up to data_start), got %llu",
               function, static_cast<unsigned long long>(regions.data_start),
               static_cast<unsigned long long>(bytes.size()));
  return false;
}

const Signature kSpanSig{"header_span()", {"prefix", "object_size"}, 2};
const Signature kRegionsSig{"regions()", {"prefix", "object_size"}, 2};
// data and object_size are required; blob_length is optional.
const Signature kParseSig{"parse_header()", {"data", "object_size", "blob_length"}, 2};
// All three parameters are required.
const Signature kCompressedSig{"parse_compressed()", {"data", "object_size", "stored"}, 3};

// The regions of a file of `object_size` bytes whose prefix is the first
// argument, checked as opening checks them; nullopt with an exception set.
std::optional<Regions> prefix_regions(const Signature& sig, PyObject* const* args,
                                      Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_fast(sig, args, nargs, kwnames, a)) return std::nullopt;
  HeldBuffer prefix;
  uint64_t size = 0;
  if (!to_bytes_like(a[0], "prefix", &prefix) || !to_u64(a[1], "object_size", &size) ||
      !holds_prefix(prefix, size, sig.function))
    return std::nullopt;
  Result<Regions> regions = check_regions(prefix.data(), size);
  if (!regions.ok()) {
    // raise() always returns nullptr; only the exception it sets matters, and the result type here
    // is an optional.
    static_cast<void>(raise(regions.error()));
    return std::nullopt;
  }
  return regions.value();
}

PyObject* header_span(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const std::optional<Regions> regions = prefix_regions(kSpanSig, args, nargs, kwnames);
    // data_start is how many leading bytes parse_header() needs.
    return regions ? PyLong_FromUnsignedLongLong(regions->data_start) : nullptr;
  });
}

PyObject* regions(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const std::optional<Regions> r = prefix_regions(kRegionsSig, args, nargs, kwnames);
    return r ? regions_dict(*r) : nullptr;
  });
}

// Runs opening's own region checks on caller-fetched bytes, then parses the header without the
// lock, bounding tensor offsets by the blob length the file's layout gives or the caller supplies.
PyObject* parse_header(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    if (!bind_fast(kParseSig, args, nargs, kwnames, a)) return nullptr;
    HeldBuffer data;
    uint64_t size = 0;
    std::optional<uint64_t> blob_length;
    if (!to_bytes_like(a[0], "data", &data) || !to_u64(a[1], "object_size", &size) ||
        !holds_prefix(data, size, "parse_header()"))
      return nullptr;
    // None and an omitted argument both leave blob_length empty; emplace() makes the slot the
    // conversion writes into.
    if (a[2] && a[2] != Py_None && !to_u64(a[2], "blob_length", &blob_length.emplace()))
      return nullptr;

    const Result<Regions> checked = check_regions(data.data(), size);
    if (!checked.ok()) return raise(checked.error());
    const Regions& regions = checked.value();
    // Regions are checked before the length, since the prefix alone says where data_start lies.
    if (!holds_header(data, regions, "parse_header()")) return nullptr;
    // Offsets are bounded by the blob the tensors are read from: for a
    // compressed file that is the decompressed one, which only the caller
    // can know.
    if (regions.is_compressed() && !blob_length) {
      PyErr_SetString(PyExc_ValueError,
                      "quillstore: the file is compressed: parse_header() needs blob_length, the "
                      "length of the decompressed data blob");
      return nullptr;
    }
    // An uncompressed file's blob length is known from its layout, so a supplied blob_length must
    // agree: 4096 stored against 5000 given raises.
    if (!regions.is_compressed() && blob_length && *blob_length != regions.blob_length) {
      PyErr_Format(PyExc_ValueError,
                   "quillstore: the file is not compressed and stores a data blob of %llu bytes, "
                   "but blob_length is %llu",
                   static_cast<unsigned long long>(regions.blob_length),
                   static_cast<unsigned long long>(*blob_length));
      return nullptr;
    }
    std::optional<Result<Header>> parsed;
    {
      // The export in `data` keeps the bytes in place.
      WithoutGil unlocked;
      // An uncompressed file parses against its stored blob length when none was given.
      parsed.emplace(
          parse_file_header(data.data(), regions, blob_length.value_or(regions.blob_length)));
    }
    if (!parsed->ok()) return raise(parsed->error());

    // The Header records the caller's object_size as its file_size.
    return new_header(std::move(*parsed).value(), Layout{size, regions});
  });
}

// For a compressed file: checks the regions, cuts the header text out of `data`, and decompresses
// `stored` into an owned blob while parsing, returning the Header and the Blob together.
PyObject* parse_compressed(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    if (!bind_fast(kCompressedSig, args, nargs, kwnames, a)) return nullptr;
    HeldBuffer data, stored;
    uint64_t size = 0;
    if (!to_bytes_like(a[0], "data", &data) || !to_u64(a[1], "object_size", &size) ||
        !to_bytes_like(a[2], "stored", &stored) ||
        !holds_prefix(data, size, "parse_compressed()"))
      return nullptr;
    const Result<Regions> checked = check_regions(data.data(), size);
    if (!checked.ok()) return raise(checked.error());
    const Regions& regions = checked.value();
    if (!holds_header(data, regions, "parse_compressed()")) return nullptr;
    if (!regions.is_compressed()) {
      PyErr_SetString(PyExc_ValueError,
                      "quillstore: the file is not compressed: parse_compressed() reads "
                      "compressed files, parse_header() the others");
      return nullptr;
    }
    // `stored` must be exactly the stored blob, neither shorter nor longer.
    if (stored.size() != regions.blob_length) {
      PyErr_Format(PyExc_ValueError,
                   "quillstore: the file stores a data blob of %llu bytes, but stored holds %llu",
                   static_cast<unsigned long long>(regions.blob_length),
                   static_cast<unsigned long long>(stored.size()));
      return nullptr;
    }
    // The header text starts right after the prefix and runs header_length bytes; holds_header has
    // already required that `data` reaches data_start.
    const std::string_view text(reinterpret_cast<const char*>(data.data()) + kPrefixSize,
                                regions.header_length);
    // Filled by read_compressed and handed to new_blob, which takes ownership of the bytes.
    OwnedBytes blob;
    std::optional<Result<Header>> parsed;
    {
      // The exports in `data` and `stored` keep the bytes in place.
      WithoutGil unlocked;
      parsed.emplace(read_compressed(text, stored.data(), stored.size(), &blob));
    }
    if (!parsed->ok()) return raise(parsed->error());
    // If building either object fails, the PyRef of the other releases it on return.
    PyRef blob_obj(new_blob(std::move(blob)));
    if (!blob_obj) return nullptr;
    PyRef header(new_header(std::move(*parsed).value(), Layout{size, regions}));
    if (!header) return nullptr;
    // PyTuple_Pack takes its own references; the PyRefs then drop theirs.
    return PyTuple_Pack(2, header.get(), blob_obj.get());
  });
}

PyMethodDef kCompressedDef = {
    "parse_compressed", QS_FASTCALL(parse_compressed), METH_FASTCALL | METH_KEYWORDS,
    "parse_compressed(data, object_size, stored)\n--\n\n"
    "The checked header and the decompressed blob of a compressed file, from\n"
    "`data`, its first data_start bytes (or more), and `stored`, its stored\n"
    "blob, as opening the file reads them: the blob is decompressed no further\n"
    "than the header allows (1 MiB past its largest end offset), and a fault\n"
    "of the stream is reported before one of the header. Returns (Header, Blob)."};

PyMethodDef kSpanDef = {
    "header_span", QS_FASTCALL(header_span), METH_FASTCALL | METH_KEYWORDS,
    "header_span(prefix, object_size)\n--\n\n"
    "Check a file's first 24 bytes as opening it does, given the size of the\n"
    "whole file, and return data_start: how many leading bytes parse_header()\n"
    "needs."};

PyMethodDef kRegionsDef = {
    "regions", QS_FASTCALL(regions), METH_FASTCALL | METH_KEYWORDS,
    "regions(prefix, object_size)\n--\n\n"
    "Check a file's first 24 bytes as header_span() does and return where its\n"
    "regions lie: header_length, data_start, stored_blob (the stored data\n"
    "blob's length, without the footer), is_compressed and has_checksum."};

PyMethodDef kParseDef = {
    "parse_header", QS_FASTCALL(parse_header), METH_FASTCALL | METH_KEYWORDS,
    "parse_header(data, object_size, blob_length=None)\n--\n\n"
    "Check and parse the header in `data`, the file's first data_start bytes\n"
    "(or more), as opening the file does. A compressed file needs\n"
    "blob_length, the length of its decompressed data blob."};

}  // namespace

// Builds a fresh dict on each call; if any item fails, `out` is released and nullptr returned with
// the exception set.
PyObject* regions_dict(const Regions& r) {
  PyRef out(PyDict_New());
  if (!out ||
      !set_item(out.get(), "header_length", PyLong_FromUnsignedLongLong(r.header_length)) ||
      !set_item(out.get(), "data_start", PyLong_FromUnsignedLongLong(r.data_start)) ||
      !set_item(out.get(), "stored_blob", PyLong_FromUnsignedLongLong(r.blob_length)) ||
      !set_item(out.get(), "is_compressed", PyBool_FromLong(r.is_compressed())) ||
      !set_item(out.get(), "has_checksum", PyBool_FromLong(r.has_checksum())))
    return nullptr;
  return out.release();
}

// Allocates with PyType_GenericAlloc directly because the type has no tp_new, then constructs the
// state in place as header_dealloc expects.
PyObject* new_header(Header header, const Layout& layout) {
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(the_type());
  // Fails, with an exception set, only if the type could not be created.
  if (!type) return nullptr;
  PyObject* self = PyType_GenericAlloc(type, 0);
  if (!self) return nullptr;
  new (&state_of(self)) HeaderState{std::move(header), layout};
  return self;
}

PyObject* header_type(PyObject*) { return Py_XNewRef(the_type()); }
PyObject* header_span_function(PyObject* module) { return module_function(&kSpanDef, module); }
PyObject* parse_header_function(PyObject* module) { return module_function(&kParseDef, module); }
PyObject* regions_function(PyObject* module) { return module_function(&kRegionsDef, module); }
PyObject* parse_compressed_function(PyObject* module) {
  return module_function(&kCompressedDef, module);
}

}  // namespace qs::py
