// How _quillstore raises: a class of its own, the core's message alone.
#include "lib/pyutil.h"

namespace qs::py {

PyObject* quillstore_error() {
  static PyObject* cls = nullptr;  // lives until the process ends
  if (!cls) {
    cls = PyErr_NewExceptionWithDoc("quillstore.QuillStoreError", nullptr, PyExc_ValueError,
                                    nullptr);
  }
  return cls;
}

PyObject* raise(const QsError& error) { return raise_text(error.message()); }

}  // namespace qs::py
