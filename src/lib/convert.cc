// save_file and append_file: binding, conversion of the tensor list into
// writer records, and the call into the writer.
#include <algorithm>
#include <climits>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "lib/module.h"
#include "lib/pyutil.h"
#include "writer/writer.h"

namespace qs::py {
namespace {

// Buffers the converted records borrow from. Data of an exact `bytes` object
// is borrowed straight from it (immutable, and kept alive by `refs`); data
// of an unsigned-byte buffer from its export (`held`, which never moves an
// element, so each Py_buffer is released where it was filled).
struct Conversion {
  std::vector<TensorInput> inputs;
  std::deque<std::vector<uint8_t>> buffers;
  std::vector<PyRef> refs;
  std::deque<HeldBuffer> held;
};

const char* kOutOfRange = "out of range integral type conversion attempted";

// Shared refusals of shape and data: a str, or an object that is no sequence.
bool check_sequence(PyObject* obj) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "a str is not accepted as a sequence");
    return false;
  }
  if (!PySequence_Check(obj)) return raise_conversion(obj, kSequenceWord, nullptr);
  return true;
}

bool convert_shape(PyObject* obj, std::vector<uint64_t>* shape) {
  if (!check_sequence(obj)) return false;
  PyRef it(PyObject_GetIter(obj));
  if (!it) return false;
  while (PyRef item{PyIter_Next(it.get())}) {
    const long long v = PyLong_AsLongLong(item.get());
    if (v == -1 && PyErr_Occurred()) return false;
    // Negative dimensions keep their bit pattern; the writer refuses them.
    shape->push_back(static_cast<uint64_t>(v));
  }
  return !PyErr_Occurred();
}

// The nearest type that Python code cannot change: the object's own type, or
// the one a Python subclass derives from.
PyTypeObject* fixed_base(PyTypeObject* type) {
  while (type && !PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE)) type = type->tp_base;
  return type;
}

template <typename Table, typename Slot>
bool same_slot(const Table* a, const Table* b, Slot Table::*slot) {
  return (a ? a->*slot : nullptr) == (b ? b->*slot : nullptr);
}

// True for the types whose iteration is known to yield exactly the bytes of
// their one-dimensional unsigned-byte buffer, unless a subclass replaced
// any of the slots that iteration, length or export go through.
bool iterates_as_its_buffer(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  PyTypeObject* base = fixed_base(type);
  if (!base) return false;
  static constexpr std::string_view kKnown[] = {"memoryview", "bytearray", "bytes",
                                                "array.array", "mmap.mmap", "numpy.ndarray"};
  const std::string_view name = base->tp_name;
  if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown)) return false;
  if (type == base) return true;
  return type->tp_iter == base->tp_iter &&
         same_slot(type->tp_as_sequence, base->tp_as_sequence, &PySequenceMethods::sq_item) &&
         same_slot(type->tp_as_sequence, base->tp_as_sequence, &PySequenceMethods::sq_length) &&
         same_slot(type->tp_as_mapping, base->tp_as_mapping, &PyMappingMethods::mp_subscript) &&
         same_slot(type->tp_as_mapping, base->tp_as_mapping, &PyMappingMethods::mp_length) &&
         same_slot(type->tp_as_buffer, base->tp_as_buffer, &PyBufferProcs::bf_getbuffer);
}

// Takes the bytes of a one-dimensional C-contiguous unsigned-byte buffer in
// one step, holding the export for the rest of the call. Iterating such a
// buffer yields exactly these bytes, so the outcome is that of the item by
// item conversion. False (and no error set) when the object does not
// qualify; multi-dimensional buffers iterate by rows and never qualify.
bool take_byte_buffer(PyObject* obj, Conversion& conv, TensorInput& input) {
  if (!PyObject_CheckBuffer(obj) || !iterates_as_its_buffer(obj)) return false;
  HeldBuffer& held = conv.held.emplace_back();
  Py_buffer& v = held.view;
  if (PyObject_GetBuffer(obj, &v, PyBUF_FULL_RO) != 0) {
    // An export that fails (a released view, a closed map) fails the item
    // path too, with that path's own error.
    PyErr_Clear();
    conv.held.pop_back();
    return false;
  }
  const bool bytes = v.format == nullptr || std::string_view(v.format) == "B";
  if (v.ndim != 1 || !bytes || !PyBuffer_IsContiguous(&v, 'C')) {
    conv.held.pop_back();
    return false;
  }
  input.data = static_cast<const uint8_t*>(v.buf);
  input.size = static_cast<uint64_t>(v.len);
  return true;
}

// The general path: every item an integer in [0, 255].
bool convert_items(PyObject* obj, std::vector<uint8_t>& buf) {
  const Py_ssize_t n = PyObject_Length(obj);
  if (n < 0) {
    PyErr_Clear();
  } else {
    buf.reserve(static_cast<size_t>(n));
  }
  PyRef it(PyObject_GetIter(obj));
  if (!it) return false;
  while (PyRef item{PyIter_Next(it.get())}) {
    const long long v = PyLong_AsLongLong(item.get());
    if (v == -1 && PyErr_Occurred()) return false;
    if (v < 0 || v > 255) {
      PyErr_SetString(PyExc_OverflowError, kOutOfRange);
      return false;
    }
    buf.push_back(static_cast<uint8_t>(v));
  }
  return !PyErr_Occurred();
}

bool convert_data(PyObject* obj, Conversion& conv, TensorInput& input) {
  if (!check_sequence(obj)) return false;
  // Items of bytes are their bytes, and bytes cannot change: borrow them.
  if (PyBytes_CheckExact(obj)) {
    input.data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj));
    input.size = static_cast<uint64_t>(PyBytes_GET_SIZE(obj));
    conv.refs.emplace_back(Py_NewRef(obj));
    return true;
  }
  if (take_byte_buffer(obj, conv, input)) return true;
  std::vector<uint8_t>& buf = conv.buffers.emplace_back();
  if (!convert_items(obj, buf)) return false;
  input.data = buf.data();
  input.size = buf.size();
  return true;
}

bool convert_tensor(PyObject* item, Conversion& conv) {
  if (!PyTuple_Check(item)) {
    raise_text("each tensor must be a tuple");
    return false;
  }
  const Py_ssize_t n = PyTuple_GET_SIZE(item);
  if (n != 5) {
    raise_text("each tensor tuple must have 5 elements (name, dtype, shape, data, metadata); got " +
               std::to_string(n));
    return false;
  }
  TensorInput input;
  std::string_view name, dtype_text;
  if (!to_text(PyTuple_GET_ITEM(item, 0), nullptr, &name)) return false;
  input.name.assign(name);
  if (!to_text(PyTuple_GET_ITEM(item, 1), nullptr, &dtype_text)) return false;
  const std::optional<DType> dtype = dtype_from_name(dtype_text);
  if (!dtype) {
    raise(QsError::unknown_dtype(dtype_text));
    return false;
  }
  input.dtype = *dtype;
  if (!convert_shape(PyTuple_GET_ITEM(item, 2), &input.shape)) return false;
  if (!convert_data(PyTuple_GET_ITEM(item, 3), conv, input)) return false;
  PyObject* md = PyTuple_GET_ITEM(item, 4);
  if (!PyDict_Check(md)) {
    raise_text("metadata must be a dict");
    return false;
  }
  if (!to_string_map(md, &input.metadata)) return false;
  conv.inputs.push_back(std::move(input));
  return true;
}

bool convert_tensors(PyObject* list, Conversion& conv) {
  const Py_ssize_t start_len = PyList_GET_SIZE(list);
  conv.inputs.reserve(static_cast<size_t>(start_len));
  // Integer conversion can run Python code that shrinks the list: never read
  // past its current end.
  for (Py_ssize_t i = 0; i < start_len && i < PyList_GET_SIZE(list); ++i) {
    PyRef item(Py_NewRef(PyList_GET_ITEM(list, i)));
    if (!convert_tensor(item.get(), conv)) return false;
  }
  return true;
}

// None means absent; anything but a dict is refused naming the argument.
bool check_optional_dict(PyObject* obj, const char* param) {
  if (!obj || obj == Py_None || PyDict_Check(obj)) return true;
  return raise_conversion(obj, kDictWord, param);
}

bool convert_level(PyObject* obj, int32_t* out) {
  const long long v = PyLong_AsLongLong(obj);
  if (v == -1 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyRef raised(PyErr_GetRaisedException());
      PyRef text(PyObject_Str(raised.get()));
      if (!text) return false;
      PyErr_Format(PyExc_TypeError, "argument 'compress_level': %U", text.get());
    }
    return false;
  }
  if (v < INT32_MIN || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, kOutOfRange);
    return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

const Signature kSaveSig{"save_file()",
                         {"path", "tensors", "global_metadata", "checksum", "compress",
                          "compress_level"},
                         2};
const Signature kAppendSig{"append_file()", {"path", "tensors", "extra_global_metadata"}, 2};

}  // namespace

PyObject* save_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[6];
    if (!bind_fast(kSaveSig, args, nargs, kwnames, a)) return nullptr;
    std::string_view path;
    if (!to_text(a[0], "path", &path)) return nullptr;
    if (!PyList_Check(a[1])) return raise_conversion(a[1], kListWord, "tensors"), nullptr;
    if (!check_optional_dict(a[2], "global_metadata")) return nullptr;
    SaveOptions options;
    if (a[3] && !to_flag(a[3], "checksum", &options.checksum)) return nullptr;
    if (a[4] && !to_flag(a[4], "compress", &options.compress)) return nullptr;
    if (a[5] && !convert_level(a[5], &options.compress_level)) return nullptr;
    Conversion conv;
    if (!convert_tensors(a[1], conv)) return nullptr;
    if (a[2] && a[2] != Py_None) {
      options.global_metadata.emplace();
      if (!to_string_map(a[2], &*options.global_metadata)) return nullptr;
    }
    Status st = save_tensors(path, conv.inputs, options);
    if (!st.ok()) return raise(st.error());
    Py_RETURN_NONE;
  });
}

PyObject* append_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    if (!bind_fast(kAppendSig, args, nargs, kwnames, a)) return nullptr;
    std::string_view path;
    if (!to_text(a[0], "path", &path)) return nullptr;
    if (!PyList_Check(a[1])) return raise_conversion(a[1], kListWord, "tensors"), nullptr;
    if (!check_optional_dict(a[2], "extra_global_metadata")) return nullptr;
    Conversion conv;
    if (!convert_tensors(a[1], conv)) return nullptr;
    std::optional<StringMap> extra;
    if (a[2] && a[2] != Py_None) {
      extra.emplace();
      if (!to_string_map(a[2], &*extra)) return nullptr;
    }
    Status st = append_tensors(path, conv.inputs, extra);
    if (!st.ok()) return raise(st.error());
    Py_RETURN_NONE;
  });
}

}  // namespace qs::py
