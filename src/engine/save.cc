// save_tensors(): writes a file from the callers' buffers as they are, with
// no copy, without the interpreter lock, and returns the XXH3-64 digests of
// its head and of each tensor, computed in the pass that writes the bytes.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "writer/writer.h"

namespace qs::py {
namespace {

const Signature kSaveSig{"save_tensors()",
                         {"path", "tensors", "metadata", "checksum", "compress", "compress_level"},
                         2};

const char* kTupleText =
    "quillstore: each tensor is a tuple (name, dtype, shape, data, metadata)";

bool to_string_map(PyObject* obj, const char* param, StringMap* out) {
  if (!PyDict_Check(obj)) return raise_conversion(obj, kDictWord, param);
  std::vector<StringMap::value_type> items;
  items.reserve(static_cast<size_t>(PyDict_GET_SIZE(obj)));
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    std::string_view k, v;
    if (!to_text(key, param, &k) || !to_text(value, param, &v)) return false;
    items.emplace_back(k, v);
  }
  out->assign(std::move(items));
  return true;
}

bool to_shape(PyObject* obj, std::vector<uint64_t>* out) {
  if (!PyList_Check(obj) && !PyTuple_Check(obj)) return raise_conversion(obj, kListWord, "shape");
  PyRef dims(PySequence_Tuple(obj));
  if (!dims) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(dims.get()); ++i) {
    uint64_t d = 0;
    if (!to_u64(PyTuple_GET_ITEM(dims.get(), i), "shape", &d)) return false;
    out->push_back(d);
  }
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

// One tensor tuple as a writer input borrowing the bytes of its buffer,
// whose export `held` keeps in place until the call ends.
bool to_input(PyObject* item, TensorInput* input, HeldBuffer* held) {
  if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 5) {
    PyErr_SetString(PyExc_TypeError, kTupleText);
    return false;
  }
  std::string_view name, dtype;
  if (!to_text(PyTuple_GET_ITEM(item, 0), "name", &name) ||
      !to_text(PyTuple_GET_ITEM(item, 1), "dtype", &dtype))
    return false;
  const std::optional<DType> known = dtype_from_name(dtype);
  if (!known) return raise(QsError::unknown_dtype(dtype)), false;
  input->name.assign(name);
  input->dtype = *known;
  if (!to_shape(PyTuple_GET_ITEM(item, 2), &input->shape) ||
      !to_bytes_like(PyTuple_GET_ITEM(item, 3), "data", held) ||
      !to_string_map(PyTuple_GET_ITEM(item, 4), "metadata", &input->metadata))
    return false;
  input->data = held->data();
  input->size = held->size();
  return true;
}

PyObject* save_tensors_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[6];
    if (!bind_fast(kSaveSig, args, nargs, kwnames, a)) return nullptr;
    std::string_view path_text;
    if (!to_text(a[0], "path", &path_text)) return nullptr;
    if (!PyList_Check(a[1]) && !PyTuple_Check(a[1])) {
      return raise_conversion(a[1], kListWord, "tensors"), nullptr;
    }
    SaveOptions options;
    if (a[2] && a[2] != Py_None &&
        !to_string_map(a[2], "metadata", &options.global_metadata.emplace()))
      return nullptr;
    if (a[3] && !to_flag(a[3], "checksum", &options.checksum)) return nullptr;
    if (a[4] && !to_flag(a[4], "compress", &options.compress)) return nullptr;
    if (a[5] && !to_level(a[5], &options.compress_level)) return nullptr;
    // A snapshot: converting an item may run code that changes the list.
    PyRef items(PySequence_Tuple(a[1]));
    if (!items) return nullptr;
    const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
    std::vector<TensorInput> inputs(static_cast<size_t>(count));
    std::deque<HeldBuffer> held;  // never moves an element once filled
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (!to_input(PyTuple_GET_ITEM(items.get(), i), &inputs[static_cast<size_t>(i)],
                    &held.emplace_back()))
        return nullptr;
    }
    const std::string path(path_text);
    WriteDigests digests;
    Status saved;
    {
      // The exports in `held` keep every buffer in place; the callers keep
      // the bytes unchanged until the call returns.
      WithoutGil unlocked;
      saved = save_tensors(path, inputs, options, &digests);
    }
    if (!saved.ok()) return raise(saved.error());
    PyRef pieces(PyList_New(static_cast<Py_ssize_t>(digests.pieces.size())));
    if (!pieces) return nullptr;
    for (size_t i = 0; i < digests.pieces.size(); ++i) {
      PyObject* d = PyLong_FromUnsignedLongLong(digests.pieces[i]);
      if (!d) return nullptr;
      PyList_SET_ITEM(pieces.get(), static_cast<Py_ssize_t>(i), d);
    }
    return Py_BuildValue("(KO)", static_cast<unsigned long long>(digests.head), pieces.get());
  });
}

PyMethodDef kSaveDef = {
    "save_tensors", QS_FASTCALL(save_tensors_entry), METH_FASTCALL | METH_KEYWORDS,
    "save_tensors(path, tensors, metadata=None, checksum=False, compress=False,\n"
    "             compress_level=3)\n--\n\n"
    "Write `tensors`, (name, dtype, shape, data, metadata) tuples whose data is\n"
    "any C-contiguous buffer, to `path` as save_file does, reading each buffer\n"
    "in place without the interpreter lock (the bytes must not change during\n"
    "the call). Returns (head, digests): the XXH3-64 of the bytes before the\n"
    "data (prefix, header, padding) and of each tensor's bytes, in order."};

}  // namespace

PyObject* save_tensors_function(PyObject* module) { return module_function(&kSaveDef, module); }

}  // namespace qs::py
