// Facts of the format the package needs beside the core: the layout's sizes
// and the element types with their sizes, read from the core's own tables so
// the package keeps no second copy of them.
#include "engine/engine.h"
#include "format/dtype.h"

namespace qs::py {

PyObject* layout_facts(PyObject*) {
  PyRef out(PyDict_New());
  if (!out) return nullptr;
  const struct {
    const char* key;
    uint64_t value;
  } facts[] = {
      {"prefix_size", kPrefixSize},
      {"footer_size", kFooterSize},
      {"data_alignment", kDataAlignment},
  };
  for (const auto& fact : facts) {
    PyRef value(PyLong_FromUnsignedLongLong(fact.value));
    if (!value || PyDict_SetItemString(out.get(), fact.key, value.get()) != 0) return nullptr;
  }
  return out.release();
}

PyObject* dtype_facts(PyObject*) {
  PyRef out(PyTuple_New(static_cast<Py_ssize_t>(kDTypeCount)));
  if (!out) return nullptr;
  for (size_t i = 0; i < kDTypeCount; ++i) {
    const DTypeInfo& info = kDTypes[i];
    PyObject* row = Py_BuildValue("(s#I)", info.name.data(),
                                  static_cast<Py_ssize_t>(info.name.size()),
                                  static_cast<unsigned>(info.size));
    if (!row) return nullptr;
    PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), row);
  }
  return out.release();
}

}  // namespace qs::py
