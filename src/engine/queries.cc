// The queries File and Header share, over a parsed header.
#include <array>

#include "engine/engine.h"
#include "format/dtype.h"

namespace qs::py {
namespace {

// One str per dtype, made on first use: a header of many tensors shares a
// handful of names.
class DTypeNames {
 public:
  PyObject* get(DType dtype) {
    PyRef& name = names_[static_cast<size_t>(dtype)];
    if (!name) name = PyRef(str_of(dtype_name(dtype)));
    return name ? Py_NewRef(name.get()) : nullptr;
  }

 private:
  std::array<PyRef, kDTypeCount> names_;
};

// Fills item i of a new tuple, stealing `item`; false when it is missing
// (its error is set). Used in && chains, so items are made in order and
// nothing more is made once one has failed.
bool put(PyObject* tuple, Py_ssize_t i, PyObject* item) {
  if (!item) return false;
  PyTuple_SET_ITEM(tuple, i, item);
  return true;
}

// dtype, shape, begin, end, metadata of one tensor, from item `first` on.
bool put_info(PyObject* tuple, Py_ssize_t first, PyObject* dtype, const TensorInfo& t) {
  return put(tuple, first, dtype) && put(tuple, first + 1, shape_tuple(t.shape)) &&
         put(tuple, first + 2, PyLong_FromUnsignedLongLong(t.begin)) &&
         put(tuple, first + 3, PyLong_FromUnsignedLongLong(t.end)) &&
         put(tuple, first + 4, map_dict(t.metadata));
}

}  // namespace

PyObject* header_keys(const Header& header) { return names_list(header.tensors); }

int header_contains(const Header& header, PyObject* key) {
  std::string_view name;
  if (!to_text(key, "name", &name)) return -1;
  return header.tensors.contains(name) ? 1 : 0;
}

PyObject* header_info(const Header& header, std::string_view name) {
  const size_t pos = header.tensors.find(name);
  if (pos == TensorTable::npos) return raise(QsError::tensor_not_found(name));
  const TensorInfo& t = header.tensors.at(pos).info;
  PyRef tuple(PyTuple_New(5));
  if (!tuple || !put_info(tuple.get(), 0, str_of(dtype_name(t.dtype)), t)) return nullptr;
  return tuple.release();
}

PyObject* header_tensors(const Header& header) {
  const TensorTable& t = header.tensors;
  PyRef list(PyList_New(static_cast<Py_ssize_t>(t.size())));
  if (!list) return nullptr;
  DTypeNames dtypes;
  Py_ssize_t i = 0;
  for (const auto& e : t) {
    PyObject* row = PyTuple_New(6);
    if (!row) return nullptr;
    PyList_SET_ITEM(list.get(), i++, row);  // the list owns it from here, filled or not
    if (!put(row, 0, str_of(e.name)) || !put_info(row, 1, dtypes.get(e.info.dtype), e.info))
      return nullptr;
  }
  return list.release();
}

PyObject* header_metadata(const Header& header) { return map_dict(header.global_metadata); }

}  // namespace qs::py
