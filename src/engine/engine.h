// What the files of _qsengine share: the exports the registration table in
// module.cc lists, and the queries File and Header both answer.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>

#include "format/header.h"
#include "format/layout.h"
#include "lib/pyutil.h"
#include "reader/open_file.h"

namespace qs::py {

// --- exports: each returns a new reference, or nullptr with an exception set

// error.cc. Takes _quillstore's QuillStoreError, which every error of this
// module is raised as; runs first, before anything can raise.
bool adopt_error_class();
PyObject* error_class(PyObject* module);
PyObject* error_kinds(PyObject* module);
// facts.cc: {name: size} of the layout, ((dtype, element size), ...) in the core's order
PyObject* layout_facts(PyObject* module);
PyObject* dtype_facts(PyObject* module);
// file.cc
PyObject* file_type(PyObject* module);
// measures.cc
PyObject* histogram_function(PyObject* module);
PyObject* histogram_values_function(PyObject* module);
PyObject* compare_function(PyObject* module);
PyObject* compare_values_function(PyObject* module);
// header.cc
PyObject* header_type(PyObject* module);
PyObject* header_span_function(PyObject* module);
PyObject* parse_header_function(PyObject* module);
PyObject* regions_function(PyObject* module);
PyObject* parse_compressed_function(PyObject* module);
// safetensors.cc
PyObject* safetensors_facts(PyObject* module);
PyObject* safetensors_regions_function(PyObject* module);
PyObject* parse_safetensors_function(PyObject* module);
// blob.cc
PyObject* blob_type(PyObject* module);
PyObject* decompress_function(PyObject* module);
// A Blob object owning `bytes`.
PyObject* new_blob(OwnedBytes bytes);
// inflater.cc
PyObject* inflater_type(PyObject* module);
// save.cc
PyObject* save_tensors_function(PyObject* module);
PyObject* save_to_function(PyObject* module);
// digest.cc
PyObject* digest_function(PyObject* module);
PyObject* digest128_function(PyObject* module);
// direct.cc
PyObject* read_direct_function(PyObject* module);
// temp_files.cc
PyObject* write_atomic_function(PyObject* module);
PyObject* remove_if_abandoned_function(PyObject* module);

// A module-level function of `module` made from `def`.
PyObject* module_function(PyMethodDef* def, PyObject* module);

// The open file of a File object, for the functions of other files; nullptr
// with TypeError (not a File) or ValueError (closed) set (file.cc).
std::shared_ptr<const OpenFile> open_file_of(PyObject* obj, const char* param);

// --- the queries File and Header share ---------------------------------------

// Where a file's regions lie, as its prefix and size gave them.
struct Layout {
  uint64_t file_size = 0;
  Regions regions;
};

// A Header object holding `header`, whose file lies as `layout` says
// (header.cc).
PyObject* new_header(Header header, const Layout& layout);
// {header_length, data_start, stored_blob, is_compressed, has_checksum}
// (header.cc).
PyObject* regions_dict(const Regions& regions);

// A header's tensors and metadata as Python objects (queries.cc).
PyObject* header_keys(const Header& header);
PyObject* header_info(const Header& header, std::string_view name);
PyObject* header_tensors(const Header& header);
PyObject* header_metadata(const Header& header);
int header_contains(const Header& header, PyObject* key);

// The queries bound to one type. `Traits` gives:
//   static const Header* header(PyObject* self, Pin* pin): the header, kept
//       alive by *pin until the call ends; nullptr with an exception set
//       when there is none (a closed File)
//   static const Layout& layout(PyObject* self)
//   static const Signature info_sig
template <class Traits>
struct Described {
  using Pin = typename Traits::Pin;

  static PyObject* keys(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
      Pin pin;
      const Header* h = Traits::header(self, &pin);
      return h ? header_keys(*h) : nullptr;
    });
  }
  static Py_ssize_t length(PyObject* self) {
    Pin pin;
    const Header* h = Traits::header(self, &pin);
    return h ? static_cast<Py_ssize_t>(h->tensors.size()) : -1;
  }
  static int contains(PyObject* self, PyObject* key) {
    return guarded([&]() -> int {
      Pin pin;
      const Header* h = Traits::header(self, &pin);
      return h ? header_contains(*h, key) : -1;
    });
  }
  static PyObject* info(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
      Pin pin;
      const Header* h = Traits::header(self, &pin);
      if (!h) return nullptr;
      PyObject* a[1];
      std::string_view name;
      if (!bind_fast(Traits::info_sig, args, nargs, kwnames, a) || !to_text(a[0], "name", &name))
        return nullptr;
      return header_info(*h, name);
    });
  }
  static PyObject* tensors(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
      Pin pin;
      const Header* h = Traits::header(self, &pin);
      return h ? header_tensors(*h) : nullptr;
    });
  }
  static PyObject* metadata(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
      Pin pin;
      const Header* h = Traits::header(self, &pin);
      return h ? header_metadata(*h) : nullptr;
    });
  }
  static PyObject* file_size(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(Traits::layout(self).file_size);
  }
  static PyObject* header_length(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(Traits::layout(self).regions.header_length);
  }
  static PyObject* data_start(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(Traits::layout(self).regions.data_start);
  }
  static PyObject* stored_blob(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(Traits::layout(self).regions.blob_length);
  }
  static PyObject* has_checksum(PyObject* self, void*) {
    return PyBool_FromLong(Traits::layout(self).regions.has_checksum());
  }
  static PyObject* is_compressed(PyObject* self, void*) {
    return PyBool_FromLong(Traits::layout(self).regions.is_compressed());
  }
};

// The method-table rows of the shared queries, for a type's PyMethodDef array.
#define QS_DESCRIBED_METHODS(Q)                                                                \
  {"keys", Q::keys, METH_NOARGS,                                                               \
   "keys($self)\n--\n\nThe tensor names, in file order."},                                     \
      {"info", QS_FASTCALL(Q::info), METH_FASTCALL | METH_KEYWORDS,                            \
       "info($self, name)\n--\n\n(dtype, shape, begin, end, metadata) of one tensor; begin and " \
       "end\nare its byte offsets within the data blob."},                                     \
      {"tensors", Q::tensors, METH_NOARGS,                                                     \
       "tensors($self)\n--\n\n(name, dtype, shape, begin, end, metadata) of every tensor, in " \
       "file order."},                                                                         \
      {"metadata", Q::metadata, METH_NOARGS,                                                   \
       "metadata($self)\n--\n\nThe global metadata."}

// The read-only layout properties, for a type's PyGetSetDef array.
#define QS_LAYOUT_GETSET(Q)                                                                    \
  {"file_size", Q::file_size, nullptr, "Size of the file in bytes.", nullptr},                 \
      {"header_length", Q::header_length, nullptr, "Length of the header text in bytes.",      \
       nullptr},                                                                               \
      {"data_start", Q::data_start, nullptr, "Offset of the data blob in the file.", nullptr}, \
      {"stored_blob", Q::stored_blob, nullptr,                                                 \
       "Bytes the data blob takes in the file: the compressed size for a\n"                    \
       "compressed file, without the footer.",                                                 \
       nullptr},                                                                               \
      {"has_checksum", Q::has_checksum, nullptr, "True when the file ends with a SHA-256 footer.", \
       nullptr},                                                                               \
      {"is_compressed", Q::is_compressed, nullptr, "True when the data blob is zstd-compressed.", \
       nullptr}

}  // namespace qs::py
