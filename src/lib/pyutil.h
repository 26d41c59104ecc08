// Binding-layer helpers: owned references, the error boundary, argument
// binding and the shared conversions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "format/error.h"
#include "format/header.h"
#include "format/string_map.h"
#include "stats/stats.h"

namespace qs::py {

// A move-only owner of one strong reference.
class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(PyObject* o) : o_(o) {}  // steals
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : o_(other.o_) { other.o_ = nullptr; }
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(o_);
      o_ = other.o_;
      other.o_ = nullptr;
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(o_); }
  PyObject* get() const { return o_; }
  PyObject* release() {
    PyObject* o = o_;
    o_ = nullptr;
    return o;
  }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

// A new str from UTF-8 text.
inline PyObject* str_of(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// A METH_FASTCALL function as the PyCFunction a PyMethodDef holds; the cast
// through void(*)(void) says the signature change is meant.
#define QS_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))

// A new dict with one item per element of `items`; key_of and value_of
// return new references, or nullptr with an exception set.
template <class Items, class KeyOf, class ValueOf>
PyObject* dict_of(const Items& items, KeyOf key_of, ValueOf value_of) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& item : items) {
    PyRef value(value_of(item));
    if (!value) return nullptr;
    PyRef key(key_of(item));
    if (!key || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

// Each module built with these helpers defines the next two itself: which
// class its errors are raised as, and what a core error carries.

// The QuillStoreError class, kept for the process (nullptr with an
// exception set when it cannot be had).
PyObject* quillstore_error();
// Raises QuillStoreError for a core error; its message is the only
// argument. Always returns nullptr.
PyObject* raise(const QsError& error);

// Raises QuillStoreError with a message of the binding layer's own.
PyObject* raise_text(std::string_view text);

// Releases the interpreter lock for the scope's lifetime, for core work that
// touches no Python object. Taken back before an exception leaves the
// scope, so guarded() below still runs with the lock held.
class WithoutGil {
 public:
  WithoutGil() : state_(PyEval_SaveThread()) {}
  ~WithoutGil() { PyEval_RestoreThread(state_); }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  PyThreadState* state_;
};

// A buffer export held until the call ends; the exporter cannot resize or
// free the memory while it is held.
class HeldBuffer {
 public:
  HeldBuffer() = default;
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  ~HeldBuffer() {
    if (view.obj) PyBuffer_Release(&view);
  }
  const uint8_t* data() const { return static_cast<const uint8_t*>(view.buf); }
  uint64_t size() const { return static_cast<uint64_t>(view.len); }
  Py_buffer view{};
};

// Runs `body` and turns a C++ allocation failure into MemoryError, so no C++
// exception ever reaches the interpreter.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    // A size beyond what a container can hold (say, reserving for a sequence
    // that reports an absurd length) is the same failure as bad_alloc.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_SystemError, "quillstore: internal error: %s", e.what());
  }
  if constexpr (std::is_same_v<decltype(body()), int>) {
    return -1;
  } else {
    return nullptr;
  }
}

// The {target} words of conversion messages, one per kind of object.
inline constexpr const char* kTextWord = "str";
inline constexpr const char* kIntWord = "int";
inline constexpr const char* kBytesLikeWord = "bytes-like object";
inline constexpr const char* kWritableBufferWord = "writable C-contiguous buffer";
inline constexpr const char* kFlagWord = "bool";
inline constexpr const char* kListWord = "list";
inline constexpr const char* kDictWord = "dict";
inline constexpr const char* kSequenceWord = "Sequence";

// One parameter list with its display name ("save_file()", "QsFile.info()").
struct Signature {
  const char* function;
  std::initializer_list<const char*> params;
  size_t required;  // the first `required` parameters have no default
};

// Binds positional arguments and keywords to `out` (one slot per parameter,
// nullptr when absent). Returns false with TypeError set.
bool bind_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out);
bool bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// "'{type}' object cannot be converted to '{target}'", prefixed with
// "argument '{param}': " when param is given. Always returns false.
bool raise_conversion(PyObject* obj, const char* target, const char* param);

// Text parameters: str (or subclass) only; the UTF-8 bytes stay owned by the
// object. Returns false with TypeError or UnicodeEncodeError set.
bool to_text(PyObject* obj, const char* param, std::string_view* out);
// Flags: True/False, or a NumPy boolean scalar.
bool to_flag(PyObject* obj, const char* param, bool* out);
// Unsigned 64-bit integers: int (or subclass) only; TypeError for other
// types, OverflowError for values out of range.
bool to_u64(PyObject* obj, const char* param, uint64_t* out);
// Bytes to read: any object exporting a contiguous buffer, held in `out`.
bool to_bytes_like(PyObject* obj, const char* param, HeldBuffer* out);
// Bytes to write into: a buffer that is writable and C-contiguous, held in
// `out`; TypeError for anything else.
bool to_writable(PyObject* obj, const char* param, HeldBuffer* out);

// The items of `dict` (a dict of str to str) as a StringMap; false with
// TypeError or UnicodeEncodeError set.
bool to_string_map(PyObject* dict, StringMap* out);

// A new list of Python ints (a shape, counts, digests), or a tuple of the dimensions.
PyObject* u64_list(const std::vector<uint64_t>& values);
inline PyObject* shape_list(const std::vector<uint64_t>& shape) { return u64_list(shape); }
PyObject* shape_tuple(const std::vector<uint64_t>& shape);
// A new list of the tensors' names, in file order.
PyObject* names_list(const TensorTable& tensors);
// A new dict of the map's items, in its order.
PyObject* map_dict(const StringMap& map);
// Sets dict[key] = value, stealing value; false with an exception set.
bool set_item(PyObject* dict, const char* key, PyObject* value);
// The dict of one tensor's statistics: dtype, shape, nbytes, count, min,
// max, mean, stddev, nnz.
PyObject* stats_dict(const TensorStats& stats);

// Appends `name` to the module's __all__ (creating it when absent) and sets
// the attribute. Steals `value`; false with an exception set.
bool add_to_module(PyObject* module, const char* name, PyObject* value);
// False with ImportError set unless this is the first interpreter of the
// process to load `module_name`: module state lives in process-wide statics.
bool in_first_interpreter(const char* module_name);

}  // namespace qs::py
