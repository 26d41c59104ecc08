// decompress() and the Blob type: a decompressed data blob, read through the
// buffer protocol without a copy into a bytes object.
#include <new>
#include <optional>

#include "engine/engine.h"
#include "reader/open_file.h"

namespace qs::py {
namespace {

// The Python object layout is the standard header followed by the owned bytes. kSpec gives sizeof
// this struct as the basic size, so each allocation has room for the bytes.
struct BlobObject {
  PyObject_HEAD
  OwnedBytes bytes;  // built with placement new, destroyed in tp_dealloc
};

OwnedBytes& bytes_of(PyObject* self) { return reinterpret_cast<BlobObject*>(self)->bytes; }

// The bytes are destroyed by an explicit call because they were built with placement new. The
// memory is then freed through the type's tp_free slot, or PyObject_Free if that slot is unset.
// The reference each heap-type instance holds on its type is dropped last, after the free.
void blob_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  bytes_of(self).~OwnedBytes();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  (free_fn ? free_fn : PyObject_Free)(self);
  Py_DECREF(type);
}

Py_ssize_t blob_len(PyObject* self) { return static_cast<Py_ssize_t>(bytes_of(self).size()); }

// Because of readonly 1, a request for a writable view fails. The view keeps a reference to self,
// so the bytes stay alive for as long as any export exists.
int blob_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  static uint8_t empty = 0;  // an empty blob may own no memory at all
  const OwnedBytes& bytes = bytes_of(self);
  void* data = bytes.data() ? bytes.data() : &empty;
  // Read-only: the bytes are what the file holds, shared by every view.
  return PyBuffer_FillInfo(view, self, data, static_cast<Py_ssize_t>(bytes.size()), 1, flags);
}

PyObject* blob_repr(PyObject* self) {
  return PyUnicode_FromFormat("<_qsengine.Blob of %zd bytes>", blob_len(self));
}

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(blob_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(blob_repr)},
    {Py_mp_length, reinterpret_cast<void*>(blob_len)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(blob_getbuffer)},
    {Py_tp_doc, const_cast<char*>("A decompressed data blob, read-only through the buffer "
                                  "protocol (memoryview(blob)).")},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION leaves new_blob as the only way to make a Blob.
PyType_Spec kSpec = {
    "_qsengine.Blob", static_cast<int>(sizeof(BlobObject)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots,
};

// The type is created on first use and cached. If creation fails, null is returned and the next
// call tries again.
PyObject* the_type() {
  static PyObject* type = nullptr;  // lives until the process ends
  if (!type) type = PyType_FromSpec(&kSpec);
  return type;
}

const Signature kDecompressSig{"decompress()", {"stored", "limit"}, 1};

PyObject* decompress(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    HeldBuffer stored;
    uint64_t limit = kNoBlobLimit;
    if (!bind_fast(kDecompressSig, args, nargs, kwnames, a) ||
        !to_bytes_like(a[0], "stored", &stored))
      return nullptr;
    if (a[1] && a[1] != Py_None && !to_u64(a[1], "limit", &limit)) return nullptr;
    // The optional lets the Result be built without the lock and read after the lock is back.
    std::optional<Result<OwnedBytes>> blob;
    {
      // The export in `stored` keeps the input in place.
      WithoutGil unlocked;
      blob.emplace(decompress_blob(stored.data(), stored.size(), limit));
    }
    if (!blob->ok()) return raise(blob->error());
    return new_blob(std::move(*blob).value());
  });
}

PyMethodDef kDecompressDef = {
    "decompress", QS_FASTCALL(decompress), METH_FASTCALL | METH_KEYWORDS,
    "decompress(stored, limit=None)\n--\n\n"
    "Decompress a stored data blob (all its zstd frames, joined) as opening a\n"
    "compressed file does, refusing it once it inflates past `limit` bytes\n"
    "(None: no limit). parse_compressed() decompresses a file's blob bounded\n"
    "by its header."};

}  // namespace

PyObject* blob_type(PyObject*) { return Py_XNewRef(the_type()); }

PyObject* new_blob(OwnedBytes bytes) {
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(the_type());
  if (!type) return nullptr;
  PyObject* self = PyType_GenericAlloc(type, 0);
  if (!self) return nullptr;
  // The bytes are constructed in their slot inside the new object. This is the counterpart of the
  // explicit destructor call in blob_dealloc.
  new (&bytes_of(self)) OwnedBytes(std::move(bytes));
  return self;
}
PyObject* decompress_function(PyObject* module) {
  return module_function(&kDecompressDef, module);
}

}  // namespace qs::py
