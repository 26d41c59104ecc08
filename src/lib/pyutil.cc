/*
 * Implements the binding-layer helpers declared in pyutil.h: raising QuillStoreError with text,
 * binding arguments to a fixed parameter list, converting Python arguments to text, flags,
 * integers, buffers and string maps, and building lists, tuples and dicts from core values. Both
 * binders share Binder: positional arguments fill the first slots, keywords then fill slots by
 * name, and check_missing reports required slots still empty. set_item and add_to_module steal the
 * reference they are given and release it on every path. in_first_interpreter keeps one atomic
 * that pins module state to the interpreter that first loaded it.
 */
#include "lib/pyutil.h"

#include <atomic>
#include <string>
#include <vector>

namespace qs::py {

// The "replace" error handler turns invalid UTF-8 into U+FFFD instead of failing, so a core
// message with stray bytes is still raised. If the class or the str cannot be made, the exception
// from that step stays set instead.
PyObject* raise_text(std::string_view text) {
  PyObject* cls = quillstore_error();
  if (!cls) return nullptr;
  PyRef msg(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!msg) return nullptr;
  // The message alone as the only argument: args == (message,).
  PyErr_SetObject(cls, msg.get());
  return nullptr;
}

namespace {

// The qualified name for messages, falling back to tp_name when the qualname or its UTF-8 form
// cannot be had; that error is cleared so the caller can set its own.
std::string type_qualname(PyObject* obj) {
  PyRef name(PyType_GetQualName(Py_TYPE(obj)));
  if (!name) {
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
  }
  const char* s = PyUnicode_AsUTF8(name.get());
  if (!s) {
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
  }
  return s;
}

// Joins names the way Python's own messages do: 'a'; 'a' and 'b'; 'a', 'b', and 'c'. With three
// names, i=1 adds ", " and i=2 adds ", and ".
std::string quoted_list(const std::vector<const char*>& names) {
  std::string s;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s += (names.size() == 2) ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    s += '\'';
    s += names[i];
    s += '\'';
  }
  return s;
}

// Shared tail of both binders: positional arguments already placed; match
// keywords, then report missing parameters.
struct Binder {
  const Signature& sig;
  // One slot per parameter, null until bound; the binders clear all slots before binding.
  PyObject** out;
  size_t total() const { return sig.params.size(); }

  // With defaults present the range form is used: save_file() (2 required of 6) given 7 arguments
  // reads "save_file() takes from 2 to 6 positional arguments but 7 were given". Always returns
  // false.
  bool too_many(Py_ssize_t given) const {
    const char* verb = given == 1 ? "was" : "were";
    if (sig.required < total()) {
      PyErr_Format(PyExc_TypeError,
                   "%s takes from %zu to %zu positional arguments but %zd %s given", sig.function,
                   sig.required, total(), given, verb);
    } else {
      PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                   sig.function, total(), given, verb);
    }
    return false;
  }

  // A linear search where i tracks the slot of the parameter being compared. A keyword naming a
  // slot already filled, positionally or by an earlier keyword, raises "multiple values". A name
  // matching no parameter is formatted with %U straight from the key object.
  bool keyword(PyObject* key, PyObject* value) const {
    // Compared as text, so a keyword that UTF-8 cannot encode is simply
    // unknown rather than an encoding error.
    size_t i = 0;
    for (const char* p : sig.params) {
      if (PyUnicode_CompareWithASCIIString(key, p) == 0) {
        if (out[i]) {
          PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.function,
                       p);
          return false;
        }
        out[i] = value;
        return true;
      }
      ++i;
    }
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.function, key);
    return false;
  }

  // Only the first `required` slots count, and every missing one is named at once: save_file()
  // with no arguments reports "missing 2 required positional arguments: 'path' and 'tensors'".
  bool check_missing() const {
    std::vector<const char*> missing;
    size_t i = 0;
    for (const char* p : sig.params) {
      if (i < sig.required && !out[i]) missing.push_back(p);
      ++i;
    }
    if (missing.empty()) return true;
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", sig.function,
                 missing.size(), missing.size() == 1 ? "argument" : "arguments",
                 quoted_list(missing).c_str());
    return false;
  }
};

}  // namespace

// In the fast-call convention, keyword values follow the nargs positional values in args, in
// kwnames order, so keyword i's value is args[nargs + i]. Slots are cleared first because
// keyword() and check_missing read a null slot as unbound; out must have room for every parameter.
// All references are borrowed.
bool bind_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out) {
  Binder b{sig, out};
  for (size_t i = 0; i < b.total(); ++i) out[i] = nullptr;
  if (static_cast<size_t>(nargs) > b.total()) return b.too_many(nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames) {
    const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nk; ++i) {
      if (!b.keyword(PyTuple_GET_ITEM(kwnames, i), args[nargs + i])) return false;
    }
  }
  return b.check_missing();
}

// The same binding for the tuple-and-dict convention; kwargs may be null when no keywords were
// passed, and keywords are matched in the dict's order.
bool bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  Binder b{sig, out};
  for (size_t i = 0; i < b.total(); ++i) out[i] = nullptr;
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (static_cast<size_t>(nargs) > b.total()) return b.too_many(nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!b.keyword(key, value)) return false;
    }
  }
  return b.check_missing();
}

bool raise_conversion(PyObject* obj, const char* target, const char* param) {
  const std::string type = type_qualname(obj);
  if (param) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to '%s'", param,
                 type.c_str(), target);
  } else {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", type.c_str(), target);
  }
  return false;
}

// The view points into the str's own UTF-8 form, so it is valid only while obj stays alive.
bool to_text(PyObject* obj, const char* param, std::string_view* out) {
  if (!PyUnicode_Check(obj)) return raise_conversion(obj, kTextWord, param);
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
  if (!s) return false;  // UnicodeEncodeError for lone surrogates, unchanged
  *out = std::string_view(s, static_cast<size_t>(len));
  return true;
}

namespace {
// Recognises NumPy's boolean scalar without importing NumPy: the type's __module__ must be exactly
// "numpy" and its name "bool_" or "bool". Any lookup failure is cleared and counts as no match.
bool is_numpy_bool(PyObject* obj) {
  PyTypeObject* t = Py_TYPE(obj);
  PyRef module(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0)
    return false;
  PyRef name(PyType_GetName(t));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}
}  // namespace

// Unlike Python's truth test, ints such as 0 or 1 are refused with TypeError. For a NumPy boolean
// the type's own nb_bool gives the value, and a negative result means it raised.
bool to_flag(PyObject* obj, const char* param, bool* out) {
  if (PyBool_Check(obj)) {
    *out = obj == Py_True;
    return true;
  }
  if (is_numpy_bool(obj)) {
    PyNumberMethods* nm = Py_TYPE(obj)->tp_as_number;
    if (!nm || !nm->nb_bool) {
      PyErr_Format(PyExc_TypeError, "argument '%s': object of type '%s' does not define a '__bool__' conversion",
                   param, type_qualname(obj).c_str());
      return false;
    }
    const int r = nm->nb_bool(obj);
    if (r < 0) return false;
    *out = r != 0;
    return true;
  }
  return raise_conversion(obj, kFlagWord, param);
}

bool to_u64(PyObject* obj, const char* param, uint64_t* out) {
  if (!PyLong_Check(obj)) return raise_conversion(obj, kIntWord, param);
  const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  // All ones (2^64-1) is also a valid result, so PyErr_Occurred separates a real failure from it;
  // negative ints fail here with OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  *out = v;
  return true;
}

bool to_bytes_like(PyObject* obj, const char* param, HeldBuffer* out) {
  if (!PyObject_CheckBuffer(obj)) return raise_conversion(obj, kBytesLikeWord, param);
  // PyBUF_SIMPLE asks for one contiguous block of bytes; an exporter that cannot give one fails
  // with its own error. On success the export stays in out until out is destroyed.
  return PyObject_GetBuffer(obj, &out->view, PyBUF_SIMPLE) == 0;
}

bool to_writable(PyObject* obj, const char* param, HeldBuffer* out) {
  if (!PyObject_CheckBuffer(obj)) return raise_conversion(obj, kWritableBufferWord, param);
  // Asked for strides, not for writability: a read-only exporter then still
  // answers (a failure here is the exporter's own, like a released view),
  // and both refusals below read the same.
  if (PyObject_GetBuffer(obj, &out->view, PyBUF_STRIDES) != 0) return false;
  // A refused export is released and the view zeroed, so view.obj is null and HeldBuffer's
  // destructor does not release it a second time.
  if (out->view.readonly || !PyBuffer_IsContiguous(&out->view, 'C')) {
    PyBuffer_Release(&out->view);
    out->view = Py_buffer{};
    return raise_conversion(obj, kWritableBufferWord, param);
  }
  return true;
}

// Pairs are gathered first and handed to assign() in one step, so the map is sorted once and a
// failing key or value leaves *out untouched. Each pair copies the text into std::string when it
// is added.
bool to_string_map(PyObject* dict, StringMap* out) {
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  std::vector<StringMap::value_type> items;
  items.reserve(static_cast<size_t>(PyDict_Size(dict)));
  while (PyDict_Next(dict, &pos, &key, &value)) {
    std::string_view k, v;
    if (!to_text(key, nullptr, &k) || !to_text(value, nullptr, &v)) return false;
    items.emplace_back(k, v);
  }
  out->assign(std::move(items));
  return true;
}

namespace {

// A new list or tuple (`make`, `set`: PyList_New/SET_ITEM or the tuple's) of
// one item per element of `items`.
template <class Items, class ItemOf>
PyObject* sequence_of(const Items& items, PyObject* (*make)(Py_ssize_t),
                      void (*set)(PyObject*, Py_ssize_t, PyObject*), ItemOf item_of) {
  // If an item cannot be made, returning drops the partly filled sequence; its remaining slots are
  // still null.
  PyRef seq(make(static_cast<Py_ssize_t>(items.size())));
  if (!seq) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& item : items) {
    PyObject* o = item_of(item);
    if (!o) return nullptr;
    set(seq.get(), i++, o);
  }
  return seq.release();
}

// The item-setting macros wrapped as functions so sequence_of can take them as pointers.
void list_set(PyObject* list, Py_ssize_t i, PyObject* o) { PyList_SET_ITEM(list, i, o); }
void tuple_set(PyObject* tuple, Py_ssize_t i, PyObject* o) { PyTuple_SET_ITEM(tuple, i, o); }
PyObject* dim_of(uint64_t d) { return PyLong_FromUnsignedLongLong(d); }

}  // namespace

PyObject* u64_list(const std::vector<uint64_t>& values) {
  return sequence_of(values, PyList_New, list_set, dim_of);
}

PyObject* shape_tuple(const std::vector<uint64_t>& shape) {
  return sequence_of(shape, PyTuple_New, tuple_set, dim_of);
}

PyObject* names_list(const TensorTable& tensors) {
  return sequence_of(tensors, PyList_New, list_set,
                     [](const auto& e) { return str_of(e.name); });
}

// StringMap keys are unique, so the dict gets exactly one entry per item, inserted in key order.
PyObject* map_dict(const StringMap& map) {
  return dict_of(map, [](const auto& kv) { return str_of(kv.first); },
                 [](const auto& kv) { return str_of(kv.second); });
}

bool set_item(PyObject* dict, const char* key, PyObject* value) {
  // PyRef takes ownership before the check, so value is released on both paths;
  // PyDict_SetItemString adds its own reference. A null value keeps the error its constructor set.
  PyRef owned(value);
  return value && PyDict_SetItemString(dict, key, value) == 0;
}

PyObject* stats_dict(const TensorStats& s) {
  PyRef d(PyDict_New());
  if (!d) return nullptr;
  // The set_item calls run left to right and stop at the first failure; PyRef then drops the dict.
  if (!set_item(d.get(), "dtype", str_of(dtype_name(s.dtype))) ||
      !set_item(d.get(), "shape", shape_list(s.shape)) ||
      !set_item(d.get(), "nbytes", PyLong_FromUnsignedLongLong(s.nbytes)) ||
      !set_item(d.get(), "count", PyLong_FromUnsignedLongLong(s.count)) ||
      !set_item(d.get(), "min", PyFloat_FromDouble(s.min)) ||
      !set_item(d.get(), "max", PyFloat_FromDouble(s.max)) ||
      !set_item(d.get(), "mean", PyFloat_FromDouble(s.mean)) ||
      !set_item(d.get(), "stddev", PyFloat_FromDouble(s.stddev)) ||
      !set_item(d.get(), "nnz", PyLong_FromUnsignedLongLong(s.nnz)))
    return nullptr;
  return d.release();
}

// __all__ is created as an empty list the first time it is missing; any lookup error other than
// AttributeError is passed on. The name is appended before the attribute is set.
bool add_to_module(PyObject* module, const char* name, PyObject* value) {
  PyRef owned(value);
  if (!value) return false;
  PyRef all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  PyRef key(PyUnicode_FromString(name));
  if (!key || PyList_Append(all.get(), key.get()) < 0) return false;
  return PyObject_SetAttr(module, key.get(), value) == 0;
}

namespace {
// Each module links its own copy of this file, so each has its own.
std::atomic<int64_t> g_first_interpreter{-1};
}  // namespace

// The first call stores its interpreter's ID; on failure compare_exchange writes the stored ID
// into expected, so expected != id means another interpreter came first. If interpreter 0 loads
// first, it stores 0, and an import from interpreter 1 then finds expected == 0 and raises
// ImportError. An ID of -1 means the lookup itself failed with an error set.
bool in_first_interpreter(const char* module_name) {
  const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return false;
  int64_t expected = -1;
  if (!g_first_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_Format(PyExc_ImportError,
                 "%s does not support subinterpreters: it can only be loaded in the first "
                 "interpreter of a process",
                 module_name);
    return false;
  }
  return true;
}

}  // namespace qs::py
