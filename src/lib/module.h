// Entry points shared between the binding-layer files.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace qs::py {

PyObject* save_file(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* append_file(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames);

// The QsFile class object, created on first need and kept for the process.
PyObject* qsfile_type();

}  // namespace qs::py
