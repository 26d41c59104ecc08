// The QsFile class: an opened container file, read-only for its lifetime.
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "lib/module.h"
#include "lib/pyutil.h"
#include "reader/open_file.h"
#include "stats/stats.h"

namespace qs::py {
namespace {

// Python object layout: the type spec's basicsize is sizeof this struct, so the OpenFile lives
// inline after the object header and is never a separate allocation.
struct QsFileObject {
  PyObject_HEAD
  OpenFile file;  // built with placement new in tp_new, destroyed in tp_dealloc
};

// Valid only on instances of this type; qsfile_new also calls it on freshly allocated memory, only
// to take the address for placement new.
OpenFile& file_of(PyObject* self) { return reinterpret_cast<QsFileObject*>(self)->file; }

// A bytes object holding a copy of `v`, a view of f's storage.
// Copies every view into a new bytes object; false with an exception set.
bool bytes_of(const OpenFile& f, const std::vector<ByteView>& views, std::vector<PyRef>* out) {
  // Two phases: every bytes object is allocated under the GIL with uninitialised contents, then
  // all are filled in one copy_views call without it. A failed allocation returns with `out`
  // partly filled; the caller's PyRefs drop those.
  std::vector<CopyJob> jobs;
  jobs.reserve(views.size());
  out->reserve(views.size());
  for (const ByteView& v : views) {
    out->emplace_back(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(v.size)));
    if (!out->back()) return false;
    jobs.push_back(CopyJob{v, reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(out->back().get()))});
  }
  // Emplaced inside the block so that WithoutGil has re-acquired the GIL before raise sets the
  // Python error.
  std::optional<Status> copied;
  {
    // The copies need no Python object; the caller's reference keeps `f`.
    WithoutGil unlocked;
    copied.emplace(copy_views(f, jobs));
  }
  // raise yields the nullptr that other callers return for failure, so this comparison gives
  // false.
  if (!copied->ok()) return raise(copied->error()) != nullptr;
  return true;
}

// Single-view form: on success out[0] holds the only reference, and release hands it to the
// caller; on failure the vector drops any partial result.
PyObject* bytes_of(const OpenFile& f, ByteView v) {
  std::vector<PyRef> out;
  return bytes_of(f, {v}, &out) ? out[0].release() : nullptr;
}

// Keys of the per-tensor dicts.
constexpr auto name_of = [](const auto& entry) { return str_of(entry.name); };

// Binds the single `name` parameter of a lookup method.
bool bind_name(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::string_view* name, PyObject** name_obj) {
  PyObject* a[1];
  if (!bind_fast(sig, args, nargs, kwnames, a)) return false;
  *name_obj = a[0];
  return to_text(a[0], "name", name);
}

// Each signature names the method for error messages and lists the parameters in the order bound
// into the a[] arrays. The count is how many leading parameters are required: verify and all three
// __exit__ parameters may be omitted, leaving their slot null.
const Signature kNewSig{"QsFile.__new__()", {"path", "verify"}, 1};
const Signature kInfoSig{"QsFile.info()", {"name"}, 1};
const Signature kGetBytesSig{"QsFile.get_bytes()", {"name"}, 1};
const Signature kGetBufferSig{"QsFile.get_buffer()", {"name"}, 1};
const Signature kStatsSig{"QsFile.stats()", {"name"}, 1};
const Signature kExitSig{"QsFile.__exit__()", {"_exc_type", "_exc_value", "_traceback"}, 0};

// The file is opened and validated before the Python object is allocated, so a failed open never
// leaves a half-built object. verify stays false when omitted.
PyObject* qsfile_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!bind_tuple(kNewSig, args, kwargs, a)) return nullptr;
    std::string_view path;
    if (!to_text(a[0], "path", &path)) return nullptr;
    bool verify = false;
    if (a[1] && !to_flag(a[1], "verify", &verify)) return nullptr;
    Result<OpenFile> opened = open_file(path, verify);
    if (!opened.ok()) return raise(opened.error());
    // The allocator comes from the type's own slot, with the generic allocator when the slot is
    // empty.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = (alloc ? alloc : PyType_GenericAlloc)(type, 0);
    if (!self) return nullptr;  // the OpenFile is released with `opened`
    // Until this line the object's memory holds no OpenFile; nothing between the allocation and
    // here may fail, or dealloc would destroy memory that was never constructed.
    new (&file_of(self)) OpenFile(std::move(opened).value());
    return self;
  });
}

// The Python allocator runs no C++ destructors, so the OpenFile is destroyed by hand before the
// memory is freed. The type is read first because self is gone after the free, and it is decref'd
// because each instance of a type made by PyType_FromSpec holds a reference to it.
void qsfile_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  file_of(self).~OpenFile();  // drops the storage: unmaps and closes when last
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  (free_fn ? free_fn : PyObject_Free)(self);
  Py_DECREF(type);
}

Py_ssize_t qsfile_len(PyObject* self) {
  return static_cast<Py_ssize_t>(file_of(self).header.tensors.size());
}

// A key that to_text rejects makes `in` fail with to_text's exception (-1) rather than answer
// False.
int qsfile_contains(PyObject* self, PyObject* key) {
  std::string_view name;
  if (!to_text(key, "name", &name)) return -1;
  return file_of(self).header.tensors.contains(name) ? 1 : 0;
}

PyObject* qsfile_repr(PyObject* self) {
  return PyUnicode_FromFormat("<quillstore.QsFile with %zd tensors>", qsfile_len(self));
}

PyObject* qsfile_keys(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    return names_list(file_of(self).header.tensors);
  });
}

// Builds a fresh dict per call, and the chain of set_item calls stops at the first failure,
// leaving d to drop the partial dict. data_offsets are relative to the data start: entry_bytes
// reads begin..end past data_offset, so (0, 4096) is the first 4096 bytes after the header. nbytes
// comes from dtype and shape through expected_bytes, not from end - begin.
PyObject* qsfile_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::string_view name;
    PyObject* name_obj;
    if (!bind_name(kInfoSig, args, nargs, kwnames, &name, &name_obj)) return nullptr;
    Result<FoundTensor> found = find_tensor(file_of(self), name);
    if (!found.ok()) return raise(found.error());
    const TensorInfo& t = found->entry->info;
    const DTypeInfo& dt = dtype_info(t.dtype);
    PyRef d(PyDict_New());
    if (!d) return nullptr;
    // The "name" entry reuses the caller's argument object rather than building a new string.
    if (!set_item(d.get(), "name", Py_NewRef(name_obj)) ||
        !set_item(d.get(), "dtype", str_of(dt.name)) ||
        !set_item(d.get(), "torch_dtype", str_of(dt.torch_name)) ||
        !set_item(d.get(), "numpy_dtype", str_of(dt.numpy_name)) ||
        !set_item(d.get(), "shape", shape_list(t.shape)) ||
        !set_item(d.get(), "data_offsets", Py_BuildValue("(KK)", static_cast<unsigned long long>(t.begin),
                                                        static_cast<unsigned long long>(t.end))) ||
        !set_item(d.get(), "nbytes", PyLong_FromUnsignedLongLong(expected_bytes(t.dtype, t.shape))) ||
        !set_item(d.get(), "metadata", map_dict(t.metadata)))
      return nullptr;
    return d.release();
  });
}

PyObject* qsfile_metadata(PyObject* self, PyObject*) {
  return guarded([&] { return map_dict(file_of(self).header.global_metadata); });
}

// Shared by get_bytes and get_buffer: an unknown name or a bad range raises, and otherwise the
// bytes are copied once out of the storage.
PyObject* get_bytes_impl(PyObject* self, std::string_view name) {
  Result<ByteView> view = tensor_bytes(file_of(self), name);
  if (!view.ok()) return raise(view.error());
  return bytes_of(file_of(self), *view);
}

PyObject* qsfile_get_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::string_view name;
    PyObject* name_obj;
    if (!bind_name(kGetBytesSig, args, nargs, kwnames, &name, &name_obj)) return nullptr;
    return get_bytes_impl(self, name);
  });
}

PyObject* qsfile_get_buffer(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::string_view name;
    PyObject* name_obj;
    if (!bind_name(kGetBufferSig, args, nargs, kwnames, &name, &name_obj)) return nullptr;
    // The memoryview keeps the bytes alive, so this PyRef may drop its own reference on return.
    PyRef bytes(get_bytes_impl(self, name));
    if (!bytes) return nullptr;
    PyRef builtins_name(PyUnicode_FromString("builtins"));
    if (!builtins_name) return nullptr;
    // builtins.memoryview is looked up on every call.
    PyRef builtins(PyImport_Import(builtins_name.get()));
    if (!builtins) return nullptr;
    PyRef memoryview(PyObject_GetAttrString(builtins.get(), "memoryview"));
    if (!memoryview) return nullptr;
    return PyObject_CallOneArg(memoryview.get(), bytes.get());
  });
}

// All views are resolved before anything is allocated, so one bad range raises with no bytes
// objects made. One batched bytes_of call lets copy_views split large cached totals across
// threads. The results are then paired to names by position.
PyObject* qsfile_get_all_bytes(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const OpenFile& f = file_of(self);
    std::vector<ByteView> views;
    views.reserve(f.header.tensors.size());
    for (const auto& e : f.header.tensors) {
      Result<ByteView> view = entry_bytes(f, e);
      if (!view.ok()) return raise(view.error());
      views.push_back(*view);
    }
    std::vector<PyRef> values;
    if (!bytes_of(f, views, &values)) return nullptr;
    size_t k = 0;
    // Relies on dict_of visiting the tensors in the same order as the loop above and calling the
    // value function once per entry; k walks values in step. Any values not released are dropped
    // with the vector.
    return dict_of(f.header.tensors, name_of, [&](const auto&) { return values[k++].release(); });
  });
}

// Verified gives True and a file with no footer gives False; a footer that fails, or one on a
// compressed file, raises.
PyObject* qsfile_verify(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    Result<VerifyOutcome> r = verify_open(file_of(self));
    if (!r.ok()) return raise(r.error());
    return PyBool_FromLong(*r == VerifyOutcome::Verified);
  });
}

// Flags fixed at open; nothing here can fail, so no guarded wrapper is needed.
PyObject* qsfile_has_checksum(PyObject* self, PyObject*) {
  return PyBool_FromLong(file_of(self).has_checksum);
}

PyObject* qsfile_is_compressed(PyObject* self, PyObject*) {
  return PyBool_FromLong(file_of(self).is_compressed);
}

PyObject* qsfile_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::string_view name;
    PyObject* name_obj;
    if (!bind_name(kStatsSig, args, nargs, kwnames, &name, &name_obj)) return nullptr;
    Result<TensorStats> s = tensor_stats(file_of(self), name);
    if (!s.ok()) return raise(s.error());
    return stats_dict(*s);
  });
}

PyObject* qsfile_all_stats(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const OpenFile& f = file_of(self);
    // A tensor whose statistics fail returns nullptr with its exception set.
    return dict_of(f.header.tensors, name_of, [&](const auto& e) -> PyObject* {
      Result<TensorStats> s = tensor_stats(f, e.name);
      if (!s.ok()) return raise(s.error());
      return stats_dict(*s);
    });
  });
}

// Returns self as a new reference so `with ... as f` binds the same object.
PyObject* qsfile_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

// The arguments are bound only to reject wrong calls. Returning False lets any exception in the
// block propagate; nothing is closed, so the object stays usable after the block.
PyObject* qsfile_exit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    if (!bind_fast(kExitSig, args, nargs, kwnames, a)) return nullptr;
    Py_RETURN_FALSE;
  });
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kMethods[] = {
    {"keys", qsfile_keys, METH_NOARGS,
     "keys($self)\n--\n\nList the names of all tensors in the file, in insertion order."},
    {"info", QS_FASTCALL(qsfile_info), kFast,
     "info($self, name)\n--\n\nReturn a dict describing one tensor: dtype, shape, data_offsets,\n"
     "nbytes, metadata."},
    {"metadata", qsfile_metadata, METH_NOARGS,
     "metadata($self)\n--\n\nReturn the global file metadata as a dict."},
    {"get_bytes", QS_FASTCALL(qsfile_get_bytes), kFast,
     "get_bytes($self, name)\n--\n\nReturn the raw bytes of a tensor (one copy out of the mmap).\n"
     "Wrap with `torch.frombuffer(bytes, dtype=...)` to get a tensor."},
    {"get_buffer", QS_FASTCALL(qsfile_get_buffer), kFast,
     "get_buffer($self, name)\n--\n\nReturn a `memoryview` over a copy of the tensor's bytes.\n"
     "(v0.1 returns a memoryview of a bytes object; v0.2 will return\n"
     "a true zero-copy view over the mmap.)"},
    {"get_all_bytes", qsfile_get_all_bytes, METH_NOARGS,
     "get_all_bytes($self)\n--\n\nReturn a dict {name: bytes} for every tensor in the file."},
    {"verify", qsfile_verify, METH_NOARGS,
     "verify($self)\n--\n\nVerify the SHA-256 footer (if present). Returns True if verified,\n"
     "raises if the file is corrupted, and returns False if the file has\nno checksum footer."},
    {"has_checksum", qsfile_has_checksum, METH_NOARGS, "has_checksum($self)\n--\n\n"},
    {"is_compressed", qsfile_is_compressed, METH_NOARGS,
     "is_compressed($self)\n--\n\nTrue iff the file's tensor data blob is zstd-compressed."},
    {"stats", QS_FASTCALL(qsfile_stats), kFast,
     "stats($self, name)\n--\n\nCompute summary statistics for one tensor without materialising\n"
     "it as a Python object. Returns a dict with keys: dtype, shape,\n"
     "nbytes, count, min, max, mean, stddev, nnz."},
    {"all_stats", qsfile_all_stats, METH_NOARGS,
     "all_stats($self)\n--\n\nCompute summary statistics for EVERY tensor in the file. Returns a\n"
     "dict {name: stats_dict}."},
    {"__enter__", qsfile_enter, METH_NOARGS,
     "__enter__($self)\n--\n\nContext-manager support so `with quillstore.open(path) as f:` works."},
    {"__exit__", QS_FASTCALL(qsfile_exit), kFast,
     "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"
     "Closing is a no-op \xE2\x80\x94 the underlying mmap is released when the\n"
     "QsFile is garbage-collected. We provide this method only so that\n`with` blocks work."},
    {nullptr, nullptr, 0, nullptr},
};

// mp_length and sq_contains give len() and `in`.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(qsfile_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(qsfile_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(qsfile_repr)},
    {Py_mp_length, reinterpret_cast<void*>(qsfile_len)},
    {Py_sq_contains, reinterpret_cast<void*>(qsfile_contains)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>(
                    "QsFile(path, verify=False)\n--\n\n"
                    "A parsed, open quillstore file. Besides its tensors it offers the extras\n"
                    "of global metadata and per-tensor metadata.")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Python code cannot subclass the type.
PyType_Spec kSpec = {
    "quillstore.QsFile", static_cast<int>(sizeof(QsFileObject)), 0, Py_TPFLAGS_DEFAULT, kSlots,
};

}  // namespace

// Created on first call and cached; the cached reference is never released, so the type outlives
// every instance. On failure nullptr is returned with the exception set, and a later call tries
// again.
PyObject* qsfile_type() {
  static PyObject* type = nullptr;  // lives until the process ends
  if (!type) type = PyType_FromSpec(&kSpec);
  return type;
}

}  // namespace qs::py
