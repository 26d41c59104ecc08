// The module object: entry point, functions, constants and __all__.
#include "base/version.h"
#include "format/dtype.h"
#include "format/layout.h"
#include "lib/module.h"
#include "lib/pyutil.h"

namespace qs::py {
namespace {

// Builds one str per kDTypes entry, in table order. PyList_SET_ITEM steals each new str into its
// preallocated slot. If a str cannot be made, returning drops the list through PyRef; its unfilled
// slots are still null, and list deallocation skips null slots.
PyObject* supported_dtypes(PyObject*, PyObject*) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(kDTypeCount)));
  if (!list) return nullptr;
  for (size_t i = 0; i < kDTypeCount; ++i) {
    const std::string_view n = kDTypes[i].name;
    PyObject* s = PyUnicode_FromStringAndSize(n.data(), static_cast<Py_ssize_t>(n.size()));
    if (!s) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

// A new bytes object per call; file_magic and the MAGIC constant both come from here, so they
// always hold the same kMagic bytes.
PyObject* magic_bytes() {
  return PyBytes_FromStringAndSize(kMagic.data(), static_cast<Py_ssize_t>(kMagic.size()));
}

PyObject* file_magic(PyObject*, PyObject*) { return magic_bytes(); }
PyObject* format_version(PyObject*, PyObject*) { return PyLong_FromUnsignedLong(kFormatVersion); }
PyObject* library_version(PyObject*, PyObject*) { return str_of(kLibraryVersion); }
PyObject* library_author(PyObject*, PyObject*) { return str_of(kLibraryAuthor); }

// The all-null entry ends the table; both PyModule_AddFunctions and the loop in initialise stop at
// it. In each docstring, the first line followed by "--" is what CPython exposes as the function's
// __text_signature__.
PyMethodDef kFunctions[] = {
    {"save_file", QS_FASTCALL(save_file), METH_FASTCALL | METH_KEYWORDS,
     "save_file(path, tensors, global_metadata=None, checksum=False, compress=False, "
     "compress_level=3)\n--\n\n"
     "Save tensors to a file. Called from the Python wrapper.\n\nArgs:\n"
     "    path (str): destination file path\n"
     "    tensors (list[tuple]): each tuple is\n"
     "        (name: str, dtype: str, shape: list[int], data: bytes, metadata: dict[str,str])\n"
     "    global_metadata (dict[str,str], optional): file-level metadata\n"
     "    checksum (bool, default False): if True, append a SHA-256 footer\n"
     "    compress (bool, default False): if True, zstd-compress the data blob\n"
     "    compress_level (int, default 3): zstd level 1..22"},
    {"append_file", QS_FASTCALL(append_file), METH_FASTCALL | METH_KEYWORDS,
     "append_file(path, tensors, extra_global_metadata=None)\n--\n\n"
     "Append tensors to an existing `.quillstore` file. The existing\n"
     "file's compression and checksum settings are preserved.\n\nArgs:\n"
     "    path (str): existing file path\n"
     "    tensors (list[tuple]): each tuple is\n"
     "        (name: str, dtype: str, shape: list[int], data: bytes, metadata: dict[str,str])\n"
     "    extra_global_metadata (dict[str,str], optional): merged into the\n"
     "        file's global metadata."},
    {"supported_dtypes", supported_dtypes, METH_NOARGS,
     "supported_dtypes()\n--\n\nList all supported dtype names (canonical, uppercase)."},
    {"file_magic", file_magic, METH_NOARGS,
     "file_magic()\n--\n\nThe 8-byte file magic, as a Python bytes object."},
    {"format_version", format_version, METH_NOARGS,
     "format_version()\n--\n\nCurrent on-disk format version."},
    {"library_version", library_version, METH_NOARGS,
     "library_version()\n--\n\nThe library version, e.g. \"0.1.0\"."},
    {"library_author", library_author, METH_NOARGS,
     "library_author()\n--\n\nWho made this library."},
    {nullptr, nullptr, 0, nullptr},
};

// No per-module state (size 0, no slots): module state lives in process-wide statics, which is why
// init_module refuses any interpreter but the first.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "_quillstore", "Module entry point.", 0, nullptr,
    nullptr,               nullptr,       nullptr,               nullptr,
};

// PyModule_AddFunctions already sets each function as an attribute. The loop reads each one back
// and sets it again through add_to_module only so that its name is also appended to __all__.
// add_to_module steals the new reference from PyObject_GetAttrString and returns false if that
// lookup gave null.
bool initialise(PyObject* module) {
  PyObject* error = quillstore_error();
  // Py_NewRef because add_to_module steals its value, while quillstore_error keeps its own
  // reference for the process.
  if (!error || !add_to_module(module, "QuillStoreError", Py_NewRef(error))) return false;
  PyObject* cls = qsfile_type();
  if (!cls || !add_to_module(module, "QsFile", Py_NewRef(cls))) return false;
  if (PyModule_AddFunctions(module, kFunctions) < 0) return false;
  for (const PyMethodDef* def = kFunctions; def->ml_name; ++def) {
    PyObject* function = PyObject_GetAttrString(module, def->ml_name);
    if (!add_to_module(module, def->ml_name, function)) return false;
  }
  return add_to_module(module, "MAGIC", magic_bytes()) &&
         add_to_module(module, "FORMAT_VERSION", PyLong_FromUnsignedLong(kFormatVersion)) &&
         add_to_module(module, "CANONICAL_EXTENSION", str_of(kCanonicalExtension)) &&
         add_to_module(module, "LEGACY_EXTENSION", str_of(kLegacyExtension)) &&
         add_to_module(module, "__version__", str_of(kLibraryVersion)) &&
         add_to_module(module, "__author__", str_of(kLibraryAuthor));
}

// Holds one strong reference for the rest of the process, so a repeated import in the same
// interpreter gets the same module object back instead of a new one.
PyObject* g_module = nullptr;

// The interpreter check comes first, so a module built in one interpreter is never handed to
// another. If initialise fails, PyRef drops the half-built module and g_module stays null, so a
// later import starts over.
PyObject* init_module() {
  if (!in_first_interpreter("_quillstore")) return nullptr;
  if (g_module) return Py_NewRef(g_module);
  PyRef module(PyModule_Create(&kModuleDef));
  if (!module) return nullptr;
  if (!initialise(module.get())) return nullptr;
  g_module = Py_NewRef(module.get());
  return module.release();
}

}  // namespace
}  // namespace qs::py

// The name the import system looks up for a module called _quillstore; guarded turns a C++
// allocation failure during setup into MemoryError.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quillstore() {
  return qs::py::guarded([] { return qs::py::init_module(); });
}
