// The module object of _qsengine: the registration table and the entry point.
#include "engine/engine.h"

namespace qs::py {

PyObject* module_function(PyMethodDef* def, PyObject* module) {
  PyRef name(PyModule_GetNameObject(module));
  if (!name) return nullptr;
  return PyCFunction_NewEx(def, module, name.get());
}

namespace {

// Everything the module exports, in __all__ order. A new type or function
// lives in a file of its own (declared in engine.h) and adds one row here.
struct Export {
  const char* name;
  PyObject* (*make)(PyObject* module);  // a new reference, or nullptr with an error set
};

constexpr Export kExports[] = {
    {"QuillStoreError", error_class},
    {"ERROR_KINDS", error_kinds},
    {"LAYOUT", layout_facts},
    {"DTYPES", dtype_facts},
    {"File", file_type},
    {"Header", header_type},
    {"Blob", blob_type},
    {"header_span", header_span_function},
    {"regions", regions_function},
    {"parse_header", parse_header_function},
    {"parse_compressed", parse_compressed_function},
    {"SAFETENSORS", safetensors_facts},
    {"safetensors_regions", safetensors_regions_function},
    {"parse_safetensors", parse_safetensors_function},
    {"decompress", decompress_function},
    {"Inflater", inflater_type},
    {"save_tensors", save_tensors_function},
    {"save_to", save_to_function},
    {"digest", digest_function},
    {"digest128", digest128_function},
    {"histogram", histogram_function},
    {"histogram_values", histogram_values_function},
    {"compare", compare_function},
    {"compare_values", compare_values_function},
    {"write_atomic", write_atomic_function},
    {"remove_if_abandoned", remove_if_abandoned_function},
    {"read_direct", read_direct_function},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "_qsengine",
    "The quillstore core for the package: files, headers from fetched bytes\n"
    "(safetensors files' too),\n"
    "decompression, saving with per-tensor digests or into descriptors,\n"
    "histograms and comparisons of tensors, atomic writes and the removal of dead\n"
    "writers' temporary files, and errors that carry their kind.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* g_module = nullptr;

PyObject* init_module() {
  if (!in_first_interpreter("_qsengine")) return nullptr;
  if (g_module) return Py_NewRef(g_module);
  if (!adopt_error_class()) return nullptr;
  PyRef module(PyModule_Create(&kModuleDef));
  if (!module) return nullptr;
  for (const Export& e : kExports) {
    if (!add_to_module(module.get(), e.name, e.make(module.get()))) return nullptr;
  }
  g_module = Py_NewRef(module.get());
  return module.release();
}

}  // namespace
}  // namespace qs::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__qsengine() {
  return qs::py::guarded([] { return qs::py::init_module(); });
}
