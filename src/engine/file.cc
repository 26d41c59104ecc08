// The File type: an opened local file, read-only, closed explicitly or when
// dropped.
#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "base/xxh3.h"
#include "engine/engine.h"
#include "reader/open_file.h"
#include "stats/stats.h"

namespace qs::py {
namespace {

// Per-object state of a File, held inside the Python object and so constructed and destroyed by
// hand rather than by the interpreter.
struct FileState {
  // Empty once closed. Calls that release the interpreter lock hold a copy
  // while they work, so close() from another thread never frees what they
  // read: the mapping and descriptor go when the last of them finishes.
  std::shared_ptr<const OpenFile> file;
  Layout layout;  // kept after close: facts of the file, not a resource
};

struct FileObject {
  PyObject_HEAD
  FileState state;  // built with placement new in tp_new, destroyed in tp_dealloc
};

// Valid only for objects of this type: it reinterprets `self` without checking.
FileState& state_of(PyObject* self) { return reinterpret_cast<FileObject*>(self)->state; }

// The open file, or nullptr with ValueError set once it is closed.
std::shared_ptr<const OpenFile> open_of(PyObject* self) {
  // Copies the shared pointer, so the caller keeps the file alive even if close() runs later from
  // another thread.
  std::shared_ptr<const OpenFile> file = state_of(self).file;
  if (!file) PyErr_SetString(PyExc_ValueError, "quillstore: the file is closed");
  return file;
}

struct FileTraits {
  using Pin = std::shared_ptr<const OpenFile>;
  // Fills *pin with a copy of the open file so the returned header outlives any close() made
  // during the call; nullptr with ValueError once closed.
  static const Header* header(PyObject* self, Pin* pin) {
    *pin = open_of(self);
    return *pin ? &(*pin)->header : nullptr;
  }
  // Layout stays readable after close, so the layout properties never raise.
  static const Layout& layout(PyObject* self) { return state_of(self).layout; }
  static const Signature info_sig;
};
const Signature FileTraits::info_sig{"File.info()", {"name"}, 1};

using Queries = Described<FileTraits>;

// The trailing number is how many leading parameters are required: path is required, verify
// optional, which is why file_new tests a[1] before converting it.
const Signature kNewSig{"File.__new__()", {"path", "verify"}, 1};
const Signature kReadIntoSig{"File.read_into()", {"name", "out", "offset"}, 2};
const Signature kStatsSig{"File.stats()", {"name"}, 1};
const Signature kDigestSig{"File.digest()", {"name"}, 1};

// Bytes read at a time by digest(): they are hashed while still in cache.
constexpr uint64_t kDigestChunkBytes = 1 << 20;
// No parameter is required, so __exit__ accepts the usual three arguments or none; they are bound
// only to check the call and are then ignored.
const Signature kExitSig{"File.__exit__()", {"_exc_type", "_exc_value", "_traceback"}, 0};

// Converts the arguments, opens and checks the file with the lock released, and only then
// allocates the Python object, so a failed open never leaves a half-built File behind.
PyObject* file_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!bind_tuple(kNewSig, args, kwargs, a)) return nullptr;
    std::string_view path_text;
    if (!to_text(a[0], "path", &path_text)) return nullptr;
    bool verify = false;
    if (a[1] && !to_flag(a[1], "verify", &verify)) return nullptr;
    const std::string path(path_text);
    // Held in an optional because Result is built inside the unlocked block but read after it.
    std::optional<Result<OpenFile>> opened;
    {
      // Mapping, hashing, decompression and header parsing touch no Python
      // object.
      WithoutGil unlocked;
      opened.emplace(open_any_file(path, verify));
    }
    if (!opened->ok()) return raise(opened->error());
    auto file = std::make_shared<const OpenFile>(std::move(*opened).value());
    // Allocates through the type's tp_alloc slot when one is set, otherwise through
    // PyType_GenericAlloc.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = (alloc ? alloc : PyType_GenericAlloc)(type, 0);
    // On failure the shared_ptr `file` goes out of scope here and releases the open file.
    if (!self) return nullptr;  // the file is released with `file`
    const Layout layout{file->file_size, file->regions};
    // Placement new is required because allocation gives raw memory; this construction must be
    // paired with the explicit destructor call in file_dealloc.
    new (&state_of(self)) FileState{std::move(file), layout};
    return self;
  });
}

// Destroys FileState, which drops this object's reference to the open file, then frees the memory
// and releases the type reference that every instance of a heap type holds.
void file_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  state_of(self).~FileState();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  (free_fn ? free_fn : PyObject_Free)(self);
  Py_DECREF(type);
}

// Reads the state without taking a copy of the pointer; a closed file shows as "(closed)" rather
// than raising.
PyObject* file_repr(PyObject* self) {
  const std::shared_ptr<const OpenFile>& file = state_of(self).file;
  if (!file) return PyUnicode_FromString("<_qsengine.File (closed)>");
  return PyUnicode_FromFormat("<_qsengine.File with %zd tensors>",
                              static_cast<Py_ssize_t>(file->header.tensors.size()));
}

// Binds `name` (and whatever else the signature has) for a method of an
// open file; nullptr with an exception set otherwise.
std::shared_ptr<const OpenFile> bind_open(PyObject* self, const Signature& sig,
                                          PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames, PyObject** a,
                                          std::string_view* name) {
  // Checked in order: closed file, then argument binding, then the name's conversion, so a closed
  // file raises ValueError before any argument error.
  std::shared_ptr<const OpenFile> file = open_of(self);
  if (!file || !bind_fast(sig, args, nargs, kwnames, a) || !to_text(a[0], "name", name)) {
    return nullptr;
  }
  return file;
}

// False with ValueError set unless [offset, offset + length) lies within a
// tensor of `size` bytes.
bool check_range(PyObject* offset_obj, uint64_t length, uint64_t size, std::string_view name,
                 uint64_t* offset) {
  // A missing offset (the parameter is optional) leaves value 0, so the whole range starts at the
  // tensor's first byte.
  int overflow = 0;
  long long value = 0;
  if (offset_obj) {
    if (!PyLong_Check(offset_obj)) return raise_conversion(offset_obj, kIntWord, "offset");
    value = PyLong_AsLongLongAndOverflow(offset_obj, &overflow);
    // -1 is also a valid result, so only a pending exception marks failure.
    if (value == -1 && PyErr_Occurred()) return false;
  }
  // Compared as differences so that nothing can wrap.
  if (overflow == 0 && value >= 0 && static_cast<uint64_t>(value) <= size &&
      length <= size - static_cast<uint64_t>(value)) {
    *offset = static_cast<uint64_t>(value);
    return true;
  }
  // Example: size 100, length 30, offset 80 passes 80 <= 100 but fails 30 <= 20, so it reaches
  // here; an offset too large for long long (overflow set) or a negative one also lands here and
  // is shown as Python prints it.
  PyRef shown(offset_obj ? PyObject_Str(offset_obj) : PyUnicode_FromString("0"));
  if (!shown) return false;
  PyRef tensor(str_of(name));
  if (!tensor) return false;
  PyErr_Format(PyExc_ValueError,
               "quillstore: cannot read %llu bytes at offset %U of tensor %R, which has %llu "
               "bytes",
               static_cast<unsigned long long>(length), shown.get(), tensor.get(),
               static_cast<unsigned long long>(size));
  return false;
}

// Copies part of one tensor into a caller's writable buffer; the offset is relative to the
// tensor's first byte and the length is the buffer's size.
PyObject* file_read_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    std::string_view name;
    const std::shared_ptr<const OpenFile> file =
        bind_open(self, kReadIntoSig, args, nargs, kwnames, a, &name);
    if (!file) return nullptr;
    HeldBuffer out;
    // The destination is exported before the tensor is looked up, so a non-writable `out` raises
    // even for an unknown name.
    if (!to_writable(a[1], "out", &out)) return nullptr;
    Result<FoundTensor> found = find_tensor(*file, name);
    if (!found.ok()) return raise(found.error());
    const TensorInfo& info = found->entry->info;
    uint64_t offset = 0;
    // The tensor's size is end - begin, its byte span within the data blob.
    if (!check_range(a[2], out.size(), info.end - info.begin, name, &offset)) return nullptr;
    Status copied;
    {
      // The export in `out` keeps the destination from moving or going away.
      WithoutGil unlocked;
      copied = [&]() -> Status {
        // entry_bytes gives the tensor's bytes; offset, already checked against their size, then
        // selects the slice copy_bytes writes into the buffer.
        QS_ASSIGN_OR_RETURN(const ByteView view, entry_bytes(*file, *found->entry));
        return copy_bytes(*file, ByteView{view.data + offset, out.size()},
                          static_cast<uint8_t*>(out.view.buf));
      }();
    }
    if (!copied.ok()) return raise(copied.error());
    Py_RETURN_NONE;
  });
}

// Looks the tensor up and computes its statistics entirely without the lock; errors, including an
// unknown name, come back in the Result and are raised afterwards.
PyObject* file_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    std::string_view name;
    const std::shared_ptr<const OpenFile> file =
        bind_open(self, kStatsSig, args, nargs, kwnames, a, &name);
    if (!file) return nullptr;
    std::optional<Result<TensorStats>> stats;
    {
      WithoutGil unlocked;
      stats.emplace(tensor_stats(*file, name));
    }
    if (!stats->ok()) return raise(stats->error());
    return stats_dict(stats->value());
  });
}

// Hashes one tensor's bytes with XXH3-64 in chunks of kDigestChunkBytes, copying each chunk into a
// reused buffer before hashing it.
PyObject* file_digest(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    std::string_view name;
    const std::shared_ptr<const OpenFile> file =
        bind_open(self, kDigestSig, args, nargs, kwnames, a, &name);
    if (!file) return nullptr;
    Result<FoundTensor> found = find_tensor(*file, name);
    if (!found.ok()) return raise(found.error());
    std::optional<Result<uint64_t>> digest;
    {
      // Read as read_into reads, by positional reads through a small buffer,
      // so no page of the file stays mapped in.
      WithoutGil unlocked;
      digest.emplace([&]() -> Result<uint64_t> {
        QS_ASSIGN_OR_RETURN(const ByteView view, entry_bytes(*file, *found->entry));
        Xxh3 hash;
        // Sized to the smaller of the tensor and one chunk: a 3 KiB tensor gets a 3 KiB buffer, a
        // 3.5 MiB one a 1 MiB buffer filled four times (1, 1, 1 and 0.5 MiB); an empty tensor
        // skips the loop and hashes nothing.
        auto buffer = std::make_unique_for_overwrite<uint8_t[]>(
            static_cast<size_t>(std::min(view.size, kDigestChunkBytes)));
        for (uint64_t done = 0; done < view.size;) {
          const uint64_t n = std::min(view.size - done, kDigestChunkBytes);
          // A failed copy returns its error from the lambda and ends the hashing.
          QS_TRY(copy_bytes(*file, ByteView{view.data + done, n}, buffer.get()));
          hash.update(buffer.get(), static_cast<size_t>(n));
          done += n;
        }
        return hash.digest();
      }());
    }
    if (!digest->ok()) return raise(digest->error());
    return PyLong_FromUnsignedLongLong(digest->value());
  });
}

// Runs verify_open without the lock; any outcome other than Verified returns False, while a failed
// check comes back as an error and raises.
PyObject* file_verify(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const std::shared_ptr<const OpenFile> file = open_of(self);
    if (!file) return nullptr;
    std::optional<Result<VerifyOutcome>> outcome;
    {
      WithoutGil unlocked;
      outcome.emplace(verify_open(*file));
    }
    if (!outcome->ok()) return raise(outcome->error());
    return PyBool_FromLong(outcome->value() == VerifyOutcome::Verified);
  });
}

// Resetting only this object's pointer: calls already running keep their copies, and the mapping
// and descriptor are released when the last copy goes. A second close() resets an empty pointer
// and does nothing.
PyObject* file_close(PyObject* self, PyObject*) {
  state_of(self).file.reset();
  Py_RETURN_NONE;
}

// Entering a closed File raises ValueError instead of returning it.
PyObject* file_enter(PyObject* self, PyObject*) {
  if (!open_of(self)) return nullptr;
  return Py_NewRef(self);
}

PyObject* file_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    // Returns None from file_close, which leaves any exception from the with-block to propagate.
    if (!bind_fast(kExitSig, args, nargs, kwnames, a)) return nullptr;
    return file_close(self, nullptr);
  });
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// The shared queries come first, followed by the File-only methods; the row of nulls ends the
// table.
PyMethodDef kMethods[] = {
    QS_DESCRIBED_METHODS(Queries),
    {"read_into", QS_FASTCALL(file_read_into), kFast,
     "read_into($self, name, out, offset=0)\n--\n\n"
     "Copy bytes [offset, offset + len(out)) of the tensor into `out`, a\n"
     "writable C-contiguous buffer, without holding the interpreter lock."},
    {"stats", QS_FASTCALL(file_stats), kFast,
     "stats($self, name)\n--\n\nSummary statistics of one tensor: dtype, shape, nbytes, count, min,\n"
     "max, mean, stddev, nnz."},
    {"digest", QS_FASTCALL(file_digest), kFast,
     "digest($self, name)\n--\n\nThe XXH3-64 digest of one tensor's bytes (uncompressed), as\n"
     "_qsengine.save_tensors returns it, read without the interpreter lock."},
    {"verify", file_verify, METH_NOARGS,
     "verify($self)\n--\n\nCheck the SHA-256 footer: True when it matches, False when the file\n"
     "has none; a mismatch raises."},
    {"close", file_close, METH_NOARGS,
     "close($self)\n--\n\nRelease the mapping and the descriptor. Later calls raise ValueError."},
    {"__enter__", file_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", QS_FASTCALL(file_exit), kFast,
     "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\nClose the file."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    QS_LAYOUT_GETSET(Queries),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Length and membership are answered by the shared queries, so len() and `in` raise ValueError on
// a closed File.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(file_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(file_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(file_repr)},
    {Py_mp_length, reinterpret_cast<void*>(Queries::length)},
    {Py_sq_contains, reinterpret_cast<void*>(Queries::contains)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(
                    "File(path, verify=False)\n--\n\n"
                    "An opened local file: a quillstore file, or a safetensors file read as\n"
                    "it is (recognised by its layout). verify=True checks the SHA-256\n"
                    "footer first; a safetensors file has none and is refused.")},
    {0, nullptr},
};

// Immutable type without Py_TPFLAGS_BASETYPE, so File cannot be subclassed.
PyType_Spec kSpec = {
    "_qsengine.File", static_cast<int>(sizeof(FileObject)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kSlots,
};

// Built on first use and kept; if PyType_FromSpec fails, nullptr is returned with the exception
// set and the next call tries again.
PyObject* the_type() {
  static PyObject* type = nullptr;  // lives until the process ends
  if (!type) type = PyType_FromSpec(&kSpec);
  return type;
}

}  // namespace

// A new reference to the type, or nullptr with the creation error set.
PyObject* file_type(PyObject*) { return Py_XNewRef(the_type()); }

// Checks the type with PyObject_TypeCheck, raising the module's conversion error that names
// `param`, before open_of turns a closed file into ValueError.
std::shared_ptr<const OpenFile> open_file_of(PyObject* obj, const char* param) {
  PyObject* type = the_type();
  if (!type) return nullptr;
  if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type))) {
    raise_conversion(obj, "_qsengine.File", param);
    return nullptr;
  }
  return open_of(obj);
}

}  // namespace qs::py
