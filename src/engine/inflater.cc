// The Inflater type: a compressed data blob decoded as its stored bytes
// arrive, into whatever buffer the caller gives next (a tensor's
// destination, or scratch for bytes nobody asked for).
#include <new>
#include <utility>

#include "engine/engine.h"
#include "reader/inflater.h"

namespace qs::py {
namespace {

// Instance layout of the Inflater type; PyObject_HEAD comes first so a pointer to it and a
// PyObject pointer address the same object.
struct InflaterObject {
  PyObject_HEAD
  Inflater* inflater;  // owned; nullptr until tp_new succeeded
  bool busy;           // a call is decoding without the interpreter lock
};

// Valid only for objects made from kSpec, whose instances have this layout.
InflaterObject* object_of(PyObject* self) { return reinterpret_cast<InflaterObject*>(self); }

// The trailing number counts the required leading arguments: none for __new__, so `limit` may be
// left out, and both for inflate().
const Signature kNewSig{"Inflater.__new__()", {"limit"}, 0};
const Signature kInflateSig{"Inflater.inflate()", {"stored", "out"}, 2};

PyObject* inflater_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind_tuple(kNewSig, args, kwargs, a)) return nullptr;
    // Absent or None keeps kNoBlobLimit.
    uint64_t limit = kNoBlobLimit;
    if (a[0] && a[0] != Py_None && !to_u64(a[0], "limit", &limit)) return nullptr;
    // The Inflater is built before the object is allocated; if allocation fails, `made` still owns
    // it and deletes it on return.
    auto made = std::make_unique<Inflater>(limit);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    // Uses the type's own tp_alloc slot, and PyType_GenericAlloc when none is found.
    PyObject* self = (alloc ? alloc : PyType_GenericAlloc)(type, 0);
    if (!self) return nullptr;
    // Ownership passes to the object here; inflater_dealloc deletes it.
    object_of(self)->inflater = made.release();
    object_of(self)->busy = false;
    return self;
  });
}

void inflater_dealloc(PyObject* self) {
  // The type is read first because the object's memory is gone after the free call, and the
  // reference that each heap-type instance holds on its type is dropped last.
  PyTypeObject* type = Py_TYPE(self);
  delete object_of(self)->inflater;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  (free_fn ? free_fn : PyObject_Free)(self);
  Py_DECREF(type);
}

// Returns the decoder only when no inflate() on this object is decoding without the lock;
// otherwise it sets RuntimeError, so inflate() and finish() refuse to start while another thread's
// inflate() is still decoding.
Inflater* idle(PyObject* self) {
  if (object_of(self)->busy) {
    PyErr_SetString(PyExc_RuntimeError,
                    "quillstore: the Inflater is decoding in another thread");
    return nullptr;
  }
  return object_of(self)->inflater;
}

PyObject* inflater_inflate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    HeldBuffer stored, out;
    if (!bind_fast(kInflateSig, args, nargs, kwnames, a) ||
        !to_bytes_like(a[0], "stored", &stored) || !to_writable(a[1], "out", &out))
      return nullptr;
    Inflater* inflater = idle(self);
    if (!inflater) return nullptr;
    size_t used = 0, made = 0;
    Status status = Status::success();
    // Set while still holding the lock, after the check in idle(), so a thread that takes the lock
    // during the decode finds the object busy.
    object_of(self)->busy = true;
    {
      // The exports held in `stored` and `out` keep both buffers in place.
      WithoutGil unlocked;
      status = inflater->inflate(stored.data(), static_cast<size_t>(stored.size()), &used,
                                 static_cast<uint8_t*>(out.view.buf),
                                 static_cast<size_t>(out.size()), &made);
    }
    // Cleared after the lock is back and before the status is looked at, so a failed decode does
    // not leave the object stuck busy.
    object_of(self)->busy = false;
    if (!status.ok()) return raise(status.error());
    // The caller continues from stored[used:] next time: if `out` fills after 40 of 100 stored
    // bytes, this returns (40, size of out in bytes) and the next call passes the remaining 60.
    return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(used), static_cast<Py_ssize_t>(made));
  });
}

PyObject* inflater_finish(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    Inflater* inflater = idle(self);
    if (!inflater) return nullptr;
    const Status status = inflater->finish();
    if (!status.ok()) return raise(status.error());
    Py_RETURN_NONE;
  });
}

// Getters read the decoder's state directly, without the busy check that inflate() and finish()
// make.
PyObject* inflater_pending(PyObject* self, void*) {
  return PyBool_FromLong(object_of(self)->inflater->pending());
}

PyObject* inflater_produced(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(object_of(self)->inflater->produced());
}

PyMethodDef kMethods[] = {
    {"inflate", QS_FASTCALL(inflater_inflate), METH_FASTCALL | METH_KEYWORDS,
     "inflate($self, stored, out)\n--\n\n"
     "Decode the next stored bytes into `out`, a writable C-contiguous buffer,\n"
     "until `stored` is used up or `out` is full, without holding the\n"
     "interpreter lock. Returns (bytes of stored used, bytes written to out)."},
    {"finish", inflater_finish, METH_NOARGS,
     "finish($self)\n--\n\nAfter the last stored byte: raises when the stream ends inside a frame."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"pending", inflater_pending, nullptr,
     "Whether decoded bytes wait inside the decoder for more room in `out`.", nullptr},
    {"produced", inflater_produced, nullptr, "Bytes decoded so far.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(inflater_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(inflater_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(
                    "Inflater(limit=None)\n--\n\n"
                    "A compressed data blob (all its zstd frames, joined) decoded piece by\n"
                    "piece as opening decodes it, refused once it passes `limit` bytes.")},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "_qsengine.Inflater", static_cast<int>(sizeof(InflaterObject)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kSlots,
};

}  // namespace

// Builds the type once and caches it; each call returns a new reference. If PyType_FromSpec fails
// the cache stays empty, nullptr is returned with its error set, and the next call tries again.
PyObject* inflater_type(PyObject*) {
  static PyObject* type = nullptr;  // lives until the process ends
  if (!type) type = PyType_FromSpec(&kSpec);
  return Py_XNewRef(type);
}

}  // namespace qs::py
