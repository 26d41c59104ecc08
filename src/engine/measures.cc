// histogram(), histogram_values(), compare() and compare_values(): the measures of the report
// and of the command line's plots, computed by the core in one pass over the
// bytes, without the interpreter lock.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/engine.h"
#include "stats/compare.h"
#include "stats/histogram.h"

namespace qs::py {
namespace {

// The trailing number counts the required leading arguments; compare() alone leaves its last one,
// b_name, optional.
const Signature kHistogramSig{"histogram()", {"file", "name", "edges"}, 3};
const Signature kHistogramValuesSig{"histogram_values()", {"dtype", "data", "edges"}, 3};
const Signature kCompareSig{"compare()", {"a", "a_name", "b", "b_name"}, 3};
const Signature kCompareValuesSig{"compare_values()", {"a_dtype", "a", "b_dtype", "b"}, 4};

// The edges as doubles; false with TypeError (not a sequence of numbers) or
// ValueError (fewer than two, not finite, or decreasing) set.
bool to_edges(PyObject* obj, std::vector<double>* out) {
  // PySequence_Fast takes a list or tuple as is and turns other iterables into a list; anything
  // else raises TypeError with this message.
  PyRef seq(PySequence_Fast(obj, "argument 'edges': expected a sequence of numbers"));
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  // Sized up front so each converted edge is written in place at its index.
  out->resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Any object PyFloat_AsDouble accepts is taken, ints included; -1.0 is also a valid edge, so
    // only a pending error marks a failure.
    const double v = PyFloat_AsDouble(items[i]);
    if (v == -1.0 && PyErr_Occurred()) return false;
    (*out)[static_cast<size_t>(i)] = v;
  }
  // Checked only after every item has converted, so a wrong type is reported before a wrong order.
  if (!valid_edges(*out)) {
    PyErr_SetString(PyExc_ValueError,
                    "quillstore: histogram edges must be at least two finite numbers, none "
                    "smaller than the one before");
    return false;
  }
  return true;
}

bool put_count(PyObject* d, const char* key, uint64_t v) {
  return set_item(d, key, PyLong_FromUnsignedLongLong(v));
}

// The dict is released to the caller only once every key is set; on any failure the PyRef drops
// the partly filled dict and the error already set stands.
PyObject* histogram_dict(const Histogram& h) {
  PyRef counts(u64_list(h.counts));
  if (!counts) return nullptr;
  PyRef d(PyDict_New());
  if (!d || !set_item(d.get(), "counts", counts.release()) || !put_count(d.get(), "below", h.below) ||
      !put_count(d.get(), "above", h.above) || !put_count(d.get(), "nan", h.nan) ||
      !put_count(d.get(), "posinf", h.posinf) || !put_count(d.get(), "neginf", h.neginf) ||
      !put_count(d.get(), "zeros", h.zeros))
    return nullptr;
  return d.release();
}

// Same pattern as histogram_dict: counts become ints, the sums and the largest difference become
// floats.
PyObject* comparison_dict(const Comparison& c) {
  PyRef d(PyDict_New());
  if (!d || !put_count(d.get(), "count", c.count) || !put_count(d.get(), "skipped", c.skipped) ||
      !put_count(d.get(), "changed", c.changed) ||
      !set_item(d.get(), "diff_sq", PyFloat_FromDouble(c.diff_sq)) ||
      !set_item(d.get(), "a_sq", PyFloat_FromDouble(c.a_sq)) ||
      !set_item(d.get(), "b_sq", PyFloat_FromDouble(c.b_sq)) ||
      !set_item(d.get(), "dot", PyFloat_FromDouble(c.dot)) ||
      !set_item(d.get(), "max_abs_diff", PyFloat_FromDouble(c.max_abs_diff)))
    return nullptr;
  return d.release();
}

// ValueError for two tensors whose values cannot be paired.
PyObject* raise_not_comparable(std::string_view a, DType at, uint64_t an, std::string_view b,
                               DType bt, uint64_t bn) {
  // Both names become str objects so %R can print them quoted; if either conversion fails, its
  // error is returned as is.
  PyRef a_name(str_of(a));
  PyRef b_name(str_of(b));
  if (!a_name || !b_name) return nullptr;
  // Copied into std::string so %s gets null-terminated text.
  const std::string a_type(dtype_name(at)), b_type(dtype_name(bt));
  PyErr_Format(PyExc_ValueError,
               "quillstore: cannot compare %R (%s, %llu elements) with %R (%s, %llu elements): "
               "the element counts must match and both be complex or neither",
               a_name.get(), a_type.c_str(), static_cast<unsigned long long>(an), b_name.get(),
               b_type.c_str(), static_cast<unsigned long long>(bn));
  return nullptr;
}

// A dtype name; false with ValueError set for an unknown one.
bool to_dtype(PyObject* obj, const char* param, DType* out) {
  std::string_view text;
  if (!to_text(obj, param, &text)) return false;
  const std::optional<DType> dtype = dtype_from_name(text);
  if (!dtype) {
    PyErr_Format(PyExc_ValueError, "quillstore: argument '%s': unknown dtype %R", param, obj);
    return false;
  }
  *out = *dtype;
  return true;
}

// False with ValueError set when `buffer` is not a whole number of `dtype` elements.
bool whole_elements(const HeldBuffer& buffer, DType dtype, const char* param) {
  // For example 10 bytes of 4-byte elements leave 2 over and are refused, while 12 bytes pass as 3
  // elements.
  if (buffer.size() % dtype_size(dtype) == 0) return true;
  PyErr_Format(PyExc_ValueError,
               "quillstore: argument '%s': %llu bytes are not a whole number of %s elements",
               param, static_cast<unsigned long long>(buffer.size()),
               std::string(dtype_name(dtype)).c_str());
  return false;
}

PyObject* histogram(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    if (!bind_fast(kHistogramSig, args, nargs, kwnames, a)) return nullptr;
    // A null pointer means the argument was not usable and an error is set; the checks run left to
    // right so only the first failure is reported.
    const std::shared_ptr<const OpenFile> file = open_file_of(a[0], "file");
    std::string_view name;
    std::vector<double> edges;
    if (!file || !to_text(a[1], "name", &name) || !to_edges(a[2], &edges)) return nullptr;
    // Held in an optional so the result can be made inside the unlocked block and read once the
    // lock is back.
    std::optional<Result<Histogram>> out;
    {
      // `file` keeps the mapping alive should the File be closed meanwhile.
      WithoutGil unlocked;
      out.emplace(tensor_histogram(*file, name, edges));
    }
    // Python errors are raised only after the lock is reacquired, at the end of the block.
    if (!out->ok()) return raise(out->error());
    return histogram_dict(out->value());
  });
}

PyObject* histogram_values(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    DType dtype;
    HeldBuffer values;
    std::vector<double> edges;
    // Every input is checked while the lock is held, including that `data` splits into whole
    // elements, so the unlocked computation sees only validated input.
    if (!bind_fast(kHistogramValuesSig, args, nargs, kwnames, a) ||
        !to_dtype(a[0], "dtype", &dtype) || !to_bytes_like(a[1], "data", &values) ||
        !whole_elements(values, dtype, "data") || !to_edges(a[2], &edges))
      return nullptr;
    Histogram out;
    {
      // The export in `values` keeps the input in place.
      WithoutGil unlocked;
      out = compute_histogram(dtype, ByteView{values.data(), values.size()}, edges);
    }
    return histogram_dict(out);
  });
}

PyObject* compare(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[4];
    if (!bind_fast(kCompareSig, args, nargs, kwnames, a)) return nullptr;
    // `fa` is checked before `b` is converted, so a bad `a` is reported without touching `b`.
    const std::shared_ptr<const OpenFile> fa = open_file_of(a[0], "a");
    if (!fa) return nullptr;
    const std::shared_ptr<const OpenFile> fb = open_file_of(a[2], "b");
    std::string_view a_name, b_name;
    if (!fb || !to_text(a[1], "a_name", &a_name)) return nullptr;
    // Absent or None compares the tensor of the same name in `b`.
    if (a[3] && a[3] != Py_None) {
      if (!to_text(a[3], "b_name", &b_name)) return nullptr;
    } else {
      b_name = a_name;
    }
    std::optional<Result<std::optional<Comparison>>> out;
    {
      WithoutGil unlocked;
      out.emplace(compare_tensors(*fa, a_name, *fb, b_name));
    }
    if (!out->ok()) return raise(out->error());
    // An empty optional means the two tensors cannot be paired; their dtypes and element counts
    // are looked up again from each header, with the lock held, only to build the message.
    if (!out->value()) {
      const TensorInfo& ia = fa->header.tensors.at(fa->header.tensors.find(a_name)).info;
      const TensorInfo& ib = fb->header.tensors.at(fb->header.tensors.find(b_name)).info;
      return raise_not_comparable(a_name, ia.dtype, element_count(ia.shape), b_name, ib.dtype,
                                  element_count(ib.shape));
    }
    return comparison_dict(*out->value());
  });
}

PyObject* compare_values(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[4];
    DType at, bt;
    HeldBuffer va, vb;
    if (!bind_fast(kCompareValuesSig, args, nargs, kwnames, a) || !to_dtype(a[0], "a_dtype", &at) ||
        !to_bytes_like(a[1], "a", &va) || !to_dtype(a[2], "b_dtype", &bt) ||
        !to_bytes_like(a[3], "b", &vb))
      return nullptr;
    if (!whole_elements(va, at, "a") || !whole_elements(vb, bt, "b")) return nullptr;
    // Element counts from byte sizes: 12 bytes of 4-byte elements give 3.
    const uint64_t an = va.size() / dtype_size(at), bn = vb.size() / dtype_size(bt);
    // Buffers pair only with equal element counts and dtypes that comparable() accepts; the
    // message names them "a" and "b".
    if (an != bn || !comparable(at, bt)) return raise_not_comparable("a", at, an, "b", bt, bn);
    Comparison out;
    {
      // The exports in `va` and `vb` keep both inputs in place.
      WithoutGil unlocked;
      // Qualified with qs:: because the unqualified name would find this file's own compare_values
      // wrapper.
      out = qs::compare_values(at, ByteView{va.data(), va.size()}, bt, ByteView{vb.data(), vb.size()});
    }
    return comparison_dict(out);
  });
}

// Each definition's docstring starts with a text signature ended by "--", from which Python builds
// the function's __text_signature__.
PyMethodDef kHistogramDef = {
    "histogram", QS_FASTCALL(histogram), METH_FASTCALL | METH_KEYWORDS,
    "histogram(file, name, edges)\n--\n\n"
    "Counts of the tensor's finite values in the bins between `edges` (at\n"
    "least two finite numbers, none smaller than the one before): bin i holds\n"
    "edges[i] <= v < edges[i + 1], the last one also v == edges[-1], the counts\n"
    "numpy.histogram(values, edges) gives. Returns counts, below and above (finite\n"
    "values outside the edges), nan, posinf, neginf and zeros. Complex tensors\n"
    "are binned by magnitude."};

PyMethodDef kHistogramValuesDef = {
    "histogram_values", QS_FASTCALL(histogram_values), METH_FASTCALL | METH_KEYWORDS,
    "histogram_values(dtype, data, edges)\n--\n\n"
    "histogram() over a buffer holding elements of the named dtype."};

PyMethodDef kCompareDef = {
    "compare", QS_FASTCALL(compare), METH_FASTCALL | METH_KEYWORDS,
    "compare(a, a_name, b, b_name=None)\n--\n\n"
    "Tensor a_name of File a against tensor b_name (default: the same name) of\n"
    "File b, element by element in storage order: count, skipped (pairs with a\n"
    "NaN or infinite value, left out of the sums), changed (pairs whose values\n"
    "differ, NaN equal to NaN), diff_sq (sum of\n"
    "|b - a|^2), a_sq, b_sq, dot and max_abs_diff."};

PyMethodDef kCompareValuesDef = {
    "compare_values", QS_FASTCALL(compare_values), METH_FASTCALL | METH_KEYWORDS,
    "compare_values(a_dtype, a, b_dtype, b)\n--\n\n"
    "compare() over two buffers holding elements of the named dtypes."};

}  // namespace

// Each factory binds its definition to the module, giving a new function object or nullptr with an
// error set.
PyObject* histogram_function(PyObject* module) { return module_function(&kHistogramDef, module); }
PyObject* histogram_values_function(PyObject* module) {
  return module_function(&kHistogramValuesDef, module);
}
PyObject* compare_function(PyObject* module) { return module_function(&kCompareDef, module); }
PyObject* compare_values_function(PyObject* module) {
  return module_function(&kCompareValuesDef, module);
}

}  // namespace qs::py
