// save_to(): a new file's bytes written into a descriptor the caller owns,
// for files that live in memory. The checks and bytes are save_file's; only
// the temporary file, the rename and the flush to disk are left out.
#include <climits>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "writer/writer.h"

namespace qs::py {
namespace {

// The records and the buffer exports they borrow their data from. A deque
// never moves an element, so each export is released where it was filled.
struct Conversion {
  std::vector<TensorInput> inputs;
  std::deque<HeldBuffer> held;
};

bool type_error(const char* text) {
  PyErr_SetString(PyExc_TypeError, text);
  return false;
}

constexpr const char* kTupleText =
    "quillstore: each tensor is a tuple (name, dtype, shape, data, metadata)";

bool convert_shape(PyObject* obj, std::vector<uint64_t>* shape) {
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

bool convert_tensor(PyObject* item, Conversion& conv) {
  if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 5) return type_error(kTupleText);
  TensorInput input;
  std::string_view name, dtype_text;
  if (!to_text(PyTuple_GET_ITEM(item, 0), nullptr, &name) ||
      !to_text(PyTuple_GET_ITEM(item, 1), nullptr, &dtype_text))
    return false;
  input.name.assign(name);
  const std::optional<DType> dtype = dtype_from_name(dtype_text);
  if (!dtype) {
    raise(QsError::unknown_dtype(dtype_text));
    return false;
  }
  input.dtype = *dtype;
  if (!convert_shape(PyTuple_GET_ITEM(item, 2), &input.shape)) return false;
  HeldBuffer& data = conv.held.emplace_back();
  if (!to_bytes_like(PyTuple_GET_ITEM(item, 3), nullptr, &data)) return false;
  input.data = data.data();
  input.size = data.size();
  PyObject* md = PyTuple_GET_ITEM(item, 4);
  if (!PyDict_Check(md)) return raise_conversion(md, kDictWord, nullptr);
  if (!to_string_map(md, &input.metadata)) return false;
  conv.inputs.push_back(std::move(input));
  return true;
}

bool convert_fd(PyObject* obj, int* fd) {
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

bool convert_level(PyObject* obj, int32_t* level) {
  if (!PyLong_Check(obj)) return raise_conversion(obj, kIntWord, "compress_level");
  const long long v = PyLong_AsLongLong(obj);
  if (v == -1 && PyErr_Occurred()) return false;
  if (v < INT32_MIN || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "quillstore: compress_level is out of range");
    return false;
  }
  *level = static_cast<int32_t>(v);
  return true;
}

const Signature kSaveToSig{
    "save_to()", {"fd", "tensors", "global_metadata", "checksum", "compress", "compress_level"},
    2};

PyObject* save_to(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[6];
    if (!bind_fast(kSaveToSig, args, nargs, kwnames, a)) return nullptr;
    int fd = -1;
    if (!convert_fd(a[0], &fd)) return nullptr;
    if (!PyList_Check(a[1])) return raise_conversion(a[1], kListWord, "tensors"), nullptr;
    SaveOptions options;
    if (a[2] && a[2] != Py_None) {
      if (!PyDict_Check(a[2])) return raise_conversion(a[2], kDictWord, "global_metadata"), nullptr;
      options.global_metadata.emplace();
      if (!to_string_map(a[2], &*options.global_metadata)) return nullptr;
    }
    if (a[3] && !to_flag(a[3], "checksum", &options.checksum)) return nullptr;
    if (a[4] && !to_flag(a[4], "compress", &options.compress)) return nullptr;
    if (a[5] && !convert_level(a[5], &options.compress_level)) return nullptr;
    Conversion conv;
    PyObject* list = a[1];
    conv.inputs.reserve(static_cast<size_t>(PyList_GET_SIZE(list)));
    // Converting an item can run Python code (a buffer export) that changes
    // the list: never read past its current end.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      PyRef item(Py_NewRef(PyList_GET_ITEM(list, i)));
      if (!convert_tensor(item.get(), conv)) return nullptr;
    }
    Result<WritePlan> plan = plan_save(conv.inputs, options);
    if (!plan.ok()) return raise(plan.error());
    Status written;
    {
      // The exports in `conv` keep every tensor's bytes in place.
      WithoutGil unlocked;
      written = write_stream(fd, plan.value());
    }
    if (!written.ok()) return raise(written.error());
    Py_RETURN_NONE;
  });
}

PyMethodDef kSaveToDef = {
    "save_to", QS_FASTCALL(save_to), METH_FASTCALL | METH_KEYWORDS,
    "save_to(fd, tensors, global_metadata=None, checksum=False, compress=False, "
    "compress_level=3)\n--\n\n"
    "Write the bytes save_file would write into the open descriptor `fd`,\n"
    "from its current position, with save_file's checks; no temporary file,\n"
    "rename or flush to disk. Each tensor is a tuple (name, dtype, shape,\n"
    "data, metadata) whose data is a bytes-like object. On failure `fd` may\n"
    "hold part of the bytes."};

}  // namespace

PyObject* save_to_function(PyObject* module) { return module_function(&kSaveToDef, module); }

}  // namespace qs::py
