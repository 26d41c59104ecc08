// safetensors files read by the core from bytes the package fetched:
// safetensors_regions() tells one by its layout and checks its length field,
// parse_safetensors() reads its header into the same Header type a
// quillstore file's gives, and SAFETENSORS states the format's facts.
#include <algorithm>
#include <optional>

#include "engine/engine.h"
#include "format/safetensors.h"

namespace qs::py {
namespace {

// The two Signature constants give the names that bind_fast matches positional and keyword
// arguments against, and that name each function in its errors.
const Signature kRegionsSig{"safetensors_regions()", {"first", "object_size"}, 2};
const Signature kParseSig{"parse_safetensors()", {"data", "object_size"}, 2};

// This function returns None for anything that is not laid out like a safetensors file, and raises
// only when the layout matches but the regions fail their check. The caller passes just the file's
// first bytes; `object_size` is the whole file's length.
PyObject* safetensors_regions(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    HeldBuffer first;
    uint64_t size = 0;
    if (!bind_fast(kRegionsSig, args, nargs, kwnames, a) ||
        !to_bytes_like(a[0], "first", &first) || !to_u64(a[1], "object_size", &size))
      return nullptr;
    // Only bytes that lie inside the file reach the layout test. For example, if `first` holds 64
    // bytes but object_size is 10, then n is 10. A longer buffer therefore cannot lend the test
    // bytes the file does not have.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(first.size(), size));
    if (!has_safetensors_layout(first.data(), n)) Py_RETURN_NONE;
    // The region check gets the full object size, not n. That lets the header length read from the
    // first bytes be judged against the real file length.
    const Result<Regions> regions = check_safetensors_regions(first.data(), size);
    if (!regions.ok()) return raise(regions.error());
    return regions_dict(regions.value());
  });
}

PyObject* parse_safetensors(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    HeldBuffer data;
    uint64_t size = 0;
    if (!bind_fast(kParseSig, args, nargs, kwnames, a) || !to_bytes_like(a[0], "data", &data) ||
        !to_u64(a[1], "object_size", &size))
      return nullptr;
    // The first demand is only the length field, or the whole file if it is shorter. For a 5-byte
    // file, needed is 5, so the short size is left for check_safetensors_regions to judge rather
    // than being refused here.
    const uint64_t needed = std::min(size, kSafetensorsLengthSize);
    if (data.size() < needed) {
      PyErr_Format(PyExc_ValueError,
                   "quillstore: parse_safetensors() needs the first %llu bytes of the file, got "
                   "%llu",
                   static_cast<unsigned long long>(needed),
                   static_cast<unsigned long long>(data.size()));
      return nullptr;
    }
    const Result<Regions> checked = check_safetensors_regions(data.data(), size);
    if (!checked.ok()) return raise(checked.error());
    const Regions& regions = checked.value();
    // The second demand follows from the checked regions. For a header_length of 1000, data_start
    // is 1008, so a 512-byte `data` raises here before the header text is cut out of it.
    if (data.size() < regions.data_start) {
      PyErr_Format(PyExc_ValueError,
                   "quillstore: parse_safetensors() needs the first %llu bytes of the file (up "
                   "to the data), got %llu",
                   static_cast<unsigned long long>(regions.data_start),
                   static_cast<unsigned long long>(data.size()));
      return nullptr;
    }
    // The header text begins just after the length field. The check above keeps all header_length
    // bytes of it inside `data`.
    const std::string_view text(
        reinterpret_cast<const char*>(data.data()) + kSafetensorsLengthSize,
        regions.header_length);
    // The result is held in an optional so it can be constructed inside the block that releases
    // the interpreter lock and still be read after that block ends.
    std::optional<Result<Header>> parsed;
    {
      // The export in `data` keeps the bytes in place.
      WithoutGil unlocked;
      parsed.emplace(parse_safetensors_header(text, regions.blob_length));
    }
    if (!parsed->ok()) return raise(parsed->error());
    // The Header is moved out of the Result. Layout pairs it with the object size and the regions
    // checked above.
    return new_header(std::move(*parsed).value(), Layout{size, regions});
  });
}

PyMethodDef kRegionsDef = {
    "safetensors_regions", QS_FASTCALL(safetensors_regions), METH_FASTCALL | METH_KEYWORDS,
    "safetensors_regions(first, object_size)\n--\n\n"
    "None unless `first`, a file's first bytes, are laid out as a safetensors\n"
    "file's (not the quillstore magic; a JSON object's brace, after whitespace,\n"
    "right after the 8-byte header length). Otherwise its header length is\n"
    "checked against the limit and the file's size and its regions returned\n"
    "as regions() returns them: header_length, data_start (8 + header_length),\n"
    "stored_blob (the rest of the file), is_compressed and has_checksum (both\n"
    "False)."};

PyMethodDef kParseDef = {
    "parse_safetensors", QS_FASTCALL(parse_safetensors), METH_FASTCALL | METH_KEYWORDS,
    "parse_safetensors(data, object_size)\n--\n\n"
    "The checked header of a safetensors file from `data`, its first\n"
    "data_start bytes (or more), as a Header. The format's types map to the\n"
    "core's; FP8 and FP4 tensors are U8 in their storage's shape with the type\n"
    "named in their metadata under SAFETENSORS['logical_key']."};

}  // namespace

// This function builds a dict of the format's constants plus `types`. `types` has one row per
// kSafetensorsTypes entry: name, bits, stored core type name or None, and whether the type is
// logical. PyRef drops every object built so far on any early return.
PyObject* safetensors_facts(PyObject*) {
  PyRef types(PyTuple_New(static_cast<Py_ssize_t>(kSafetensorsTypes.size())));
  if (!types) return nullptr;
  for (size_t i = 0; i < kSafetensorsTypes.size(); ++i) {
    const SafetensorsType& t = kSafetensorsTypes[i];
    // Py_NewRef gives the None branch its own reference, so `stored` owns a reference either way.
    // Py_BuildValue's "O" adds a row's own reference, so `stored` can drop its reference at the
    // end of the iteration.
    PyRef stored(t.stored ? PyUnicode_FromStringAndSize(
                                dtype_name(*t.stored).data(),
                                static_cast<Py_ssize_t>(dtype_name(*t.stored).size()))
                          : Py_NewRef(Py_None));
    if (!stored) return nullptr;
    PyObject* row = Py_BuildValue("(s#IOO)", t.name.data(), static_cast<Py_ssize_t>(t.name.size()),
                                  static_cast<unsigned>(t.bits), stored.get(),
                                  t.logical ? Py_True : Py_False);
    if (!row) return nullptr;
    // PyTuple_SET_ITEM takes row's reference without adding one. If a later row fails, the rows
    // already set are freed with `types`.
    PyTuple_SET_ITEM(types.get(), static_cast<Py_ssize_t>(i), row);
  }
  PyRef out(PyDict_New());
  if (!out || !set_item(out.get(), "length_size", PyLong_FromUnsignedLongLong(kSafetensorsLengthSize)) ||
      !set_item(out.get(), "max_header_length", PyLong_FromUnsignedLongLong(kSafetensorsMaxHeader)) ||
      !set_item(out.get(), "logical_key",
                PyUnicode_FromStringAndSize(kLogicalTypeKey.data(),
                                            static_cast<Py_ssize_t>(kLogicalTypeKey.size()))) ||
      !set_item(out.get(), "types", types.release()))
    return nullptr;
  // Ownership of the finished dict passes to the caller.
  return out.release();
}

// Both accessors hand the static method definitions to module_function together with the module
// they belong to.
PyObject* safetensors_regions_function(PyObject* module) {
  return module_function(&kRegionsDef, module);
}
PyObject* parse_safetensors_function(PyObject* module) {
  return module_function(&kParseDef, module);
}

}  // namespace qs::py
