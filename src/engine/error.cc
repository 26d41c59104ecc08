// How _qsengine raises: the class _quillstore raises, so callers catch one
// QuillStoreError whichever module failed, with the core error's kind and OS
// error number as attributes.
#include "engine/engine.h"

namespace qs::py {
namespace {

// Both live until the process ends.
PyObject* g_error_class = nullptr;
PyObject* g_kind_names = nullptr;  // a tuple, indexed by ErrorKind

}  // namespace

bool adopt_error_class() {
  if (g_error_class) return true;
  PyRef module(PyImport_ImportModule("_quillstore"));
  if (!module) return false;
  PyRef cls(PyObject_GetAttrString(module.get(), "QuillStoreError"));
  if (!cls) return false;
  if (!PyExceptionClass_Check(cls.get())) {
    PyErr_SetString(PyExc_ImportError, "_quillstore.QuillStoreError is not an exception class");
    return false;
  }
  PyRef kinds(PyTuple_New(static_cast<Py_ssize_t>(kErrorKindCount)));
  if (!kinds) return false;
  for (size_t i = 0; i < kErrorKindCount; ++i) {
    PyObject* name = str_of(kErrorKindNames[i]);
    if (!name) return false;
    PyTuple_SET_ITEM(kinds.get(), static_cast<Py_ssize_t>(i), name);
  }
  g_error_class = cls.release();
  g_kind_names = kinds.release();
  return true;
}

PyObject* quillstore_error() {
  if (!g_error_class) PyErr_SetString(PyExc_SystemError, "_qsengine is not initialised");
  return g_error_class;
}

PyObject* raise(const QsError& error) {
  PyObject* cls = quillstore_error();
  if (!cls) return nullptr;
  const std::string text = error.message();
  PyRef message(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!message) return nullptr;
  // The message alone as the only argument, as _quillstore raises it.
  PyRef exc(PyObject_CallOneArg(cls, message.get()));
  if (!exc) return nullptr;
  PyObject* kind = PyTuple_GET_ITEM(g_kind_names, static_cast<Py_ssize_t>(error.kind()));
  PyRef number(error.os_errno() != 0 ? PyLong_FromLong(error.os_errno()) : Py_NewRef(Py_None));
  if (!number || PyObject_SetAttrString(exc.get(), "kind", kind) < 0 ||
      PyObject_SetAttrString(exc.get(), "errno", number.get()) < 0)
    return nullptr;
  PyErr_SetRaisedException(exc.release());
  return nullptr;
}

PyObject* error_class(PyObject*) {
  PyObject* cls = quillstore_error();
  return cls ? Py_NewRef(cls) : nullptr;
}

PyObject* error_kinds(PyObject*) { return Py_XNewRef(g_kind_names); }

}  // namespace qs::py
