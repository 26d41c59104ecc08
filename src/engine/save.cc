// Writing files from the package's tensors: save_tensors() commits a file at
// a path and returns the XXH3-64 digests computed in the pass that writes
// the bytes; save_to() writes the same bytes into a descriptor the caller
// owns (files that live in memory, a pipe an uploader reads), without
// temporary file, rename or flush, and returns the digests when asked.
// Both read the callers' buffers in place, without the interpreter lock.
#include <climits>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "writer/writer.h"

namespace qs::py {
namespace {

constexpr const char* kTupleText =
    "quillstore: each tensor is a tuple (name, dtype, shape, data, metadata)";

// The records and the buffer exports they borrow their data from. A deque
// never moves an element, so each export is released where it was filled.
struct Conversion {
  std::vector<TensorInput> inputs;
  std::deque<HeldBuffer> held;
};

bool to_shape(PyObject* obj, std::vector<uint64_t>* shape) {
  if (!PyList_Check(obj) && !PyTuple_Check(obj)) return raise_conversion(obj, kListWord, nullptr);
  // Only exact ints are read (no __index__), so no Python code runs and the
  // sequence cannot change under the loop.
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
  shape->reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    uint64_t dim = 0;
    if (!to_u64(PySequence_Fast_GET_ITEM(obj, i), nullptr, &dim)) return false;
    shape->push_back(dim);
  }
  return true;
}

bool to_metadata(PyObject* obj, const char* param, StringMap* out) {
  if (!PyDict_Check(obj)) return raise_conversion(obj, kDictWord, param);
  return to_string_map(obj, out);
}

// One tensor tuple as a writer input borrowing the bytes of its buffer.
// Values inside a tuple are named by no argument in conversion messages.
bool to_input(PyObject* item, Conversion& conv) {
  if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 5) {
    PyErr_SetString(PyExc_TypeError, kTupleText);
    return false;
  }
  TensorInput input;
  std::string_view name, dtype_text;
  if (!to_text(PyTuple_GET_ITEM(item, 0), nullptr, &name) ||
      !to_text(PyTuple_GET_ITEM(item, 1), nullptr, &dtype_text))
    return false;
  const std::optional<DType> dtype = dtype_from_name(dtype_text);
  if (!dtype) return raise(QsError::unknown_dtype(dtype_text)), false;
  input.name.assign(name);
  input.dtype = *dtype;
  HeldBuffer& data = conv.held.emplace_back();
  if (!to_shape(PyTuple_GET_ITEM(item, 2), &input.shape) ||
      !to_bytes_like(PyTuple_GET_ITEM(item, 3), nullptr, &data) ||
      !to_metadata(PyTuple_GET_ITEM(item, 4), nullptr, &input.metadata))
    return false;
  input.data = data.data();
  input.size = data.size();
  conv.inputs.push_back(std::move(input));
  return true;
}

bool to_level(PyObject* obj, int32_t* out) {
  if (!PyLong_Check(obj)) return raise_conversion(obj, kIntWord, "compress_level");
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow || v < INT32_MIN || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "quillstore: compress_level is out of range");
    return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

// The arguments both entry points share after their first: tensors,
// metadata, checksum, compress and compress_level.
bool to_save(PyObject* const* a, Conversion& conv, SaveOptions& options) {
  if (!PyList_Check(a[0]) && !PyTuple_Check(a[0])) {
    return raise_conversion(a[0], kListWord, "tensors");
  }
  if (a[1] && a[1] != Py_None &&
      !to_metadata(a[1], "metadata", &options.global_metadata.emplace()))
    return false;
  if (a[2] && !to_flag(a[2], "checksum", &options.checksum)) return false;
  if (a[3] && !to_flag(a[3], "compress", &options.compress)) return false;
  if (a[4] && !to_level(a[4], &options.compress_level)) return false;
  // A snapshot: converting an item may run code (a buffer export) that
  // changes the list.
  PyRef items(PySequence_Tuple(a[0]));
  if (!items) return false;
  const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
  conv.inputs.reserve(static_cast<size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (!to_input(PyTuple_GET_ITEM(items.get(), i), conv)) return false;
  }
  return true;
}

bool to_fd(PyObject* obj, int* fd) {
  if (!PyLong_Check(obj)) return raise_conversion(obj, kIntWord, "fd");
  const long v = PyLong_AsLong(obj);
  if (v == -1 && PyErr_Occurred()) return false;
  if (v < 0 || v > INT_MAX) {
    PyErr_SetString(PyExc_ValueError, "quillstore: a file descriptor is a non-negative int");
    return false;
  }
  *fd = static_cast<int>(v);
  return true;
}

PyObject* digest_list(const WriteDigests& digests) {
  PyRef pieces(u64_list(digests.pieces));
  if (!pieces) return nullptr;
  return Py_BuildValue("(KO)", static_cast<unsigned long long>(digests.head), pieces.get());
}

const Signature kSaveTensorsSig{
    "save_tensors()", {"path", "tensors", "metadata", "checksum", "compress", "compress_level"}, 2};
const Signature kSaveToSig{"save_to()",
                           {"fd", "tensors", "metadata", "checksum", "compress", "compress_level",
                            "digests"},
                           2};

PyObject* save_tensors_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[6];
    if (!bind_fast(kSaveTensorsSig, args, nargs, kwnames, a)) return nullptr;
    std::string_view path_text;
    if (!to_text(a[0], "path", &path_text)) return nullptr;
    Conversion conv;
    SaveOptions options;
    if (!to_save(a + 1, conv, options)) return nullptr;
    const std::string path(path_text);
    WriteDigests digests;
    Status saved;
    {
      // The exports in `conv` keep every buffer in place; the callers keep
      // the bytes unchanged until the call returns.
      WithoutGil unlocked;
      saved = save_tensors(path, conv.inputs, options, &digests);
    }
    if (!saved.ok()) return raise(saved.error());
    return digest_list(digests);
  });
}

PyObject* save_to_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[7];
    if (!bind_fast(kSaveToSig, args, nargs, kwnames, a)) return nullptr;
    int fd = -1;
    if (!to_fd(a[0], &fd)) return nullptr;
    bool want_digests = false;
    if (a[6] && !to_flag(a[6], "digests", &want_digests)) return nullptr;
    Conversion conv;
    SaveOptions options;
    if (!to_save(a + 1, conv, options)) return nullptr;
    Result<WritePlan> plan = plan_save(conv.inputs, options);
    if (!plan.ok()) return raise(plan.error());
    WriteDigests digests;
    Status written;
    {
      WithoutGil unlocked;
      written = write_stream(fd, plan.value(), want_digests ? &digests : nullptr);
    }
    if (!written.ok()) return raise(written.error());
    if (want_digests) return digest_list(digests);
    Py_RETURN_NONE;
  });
}

PyMethodDef kSaveTensorsDef = {
    "save_tensors", QS_FASTCALL(save_tensors_entry), METH_FASTCALL | METH_KEYWORDS,
    "save_tensors(path, tensors, metadata=None, checksum=False, compress=False,\n"
    "             compress_level=3)\n--\n\n"
    "Write `tensors`, (name, dtype, shape, data, metadata) tuples whose data is\n"
    "any C-contiguous buffer, to `path` as save_file does, reading each buffer\n"
    "in place without the interpreter lock (the bytes must not change during\n"
    "the call). Returns (head, digests): the XXH3-64 of the bytes before the\n"
    "data (prefix, header, padding) and of each tensor's bytes, in order."};

PyMethodDef kSaveToDef = {
    "save_to", QS_FASTCALL(save_to_entry), METH_FASTCALL | METH_KEYWORDS,
    "save_to(fd, tensors, metadata=None, checksum=False, compress=False, "
    "compress_level=3,\n        digests=False)\n--\n\n"
    "Write the bytes save_file would write into the open descriptor `fd`,\n"
    "from its current position, with save_file's checks; no temporary file,\n"
    "rename or flush to disk. Tensors as save_tensors takes them. With\n"
    "digests=True returns (head, digests) as save_tensors does, else None.\n"
    "On failure `fd` may hold part of the bytes."};

}  // namespace

PyObject* save_tensors_function(PyObject* module) {
  return module_function(&kSaveTensorsDef, module);
}
PyObject* save_to_function(PyObject* module) { return module_function(&kSaveToDef, module); }

}  // namespace qs::py
