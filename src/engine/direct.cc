// read_direct(): a local file's byte range read around the page cache when the
// cache does not hold it, for the package's local source.
#include <climits>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "reader/direct_read.h"

namespace qs::py {
namespace {

const Signature kReadDirectSig{"read_direct()", {"fd", "direct_fd", "offset", "buffers"}, 4};

// Converts a descriptor argument through to_u64 and then bounds it by INT_MAX, since descriptors
// are C ints: a value of 2147483648 raises OverflowError naming the parameter instead of wrapping
// to a negative int.
bool to_fd(PyObject* obj, const char* param, int* out) {
  uint64_t value = 0;
  if (!to_u64(obj, param, &value)) return false;
  if (value > static_cast<uint64_t>(INT_MAX)) {
    PyErr_Format(PyExc_OverflowError, "argument '%s': not a file descriptor", param);
    return false;
  }
  *out = static_cast<int>(value);
  return true;
}

// Binds all four arguments (the signature requires each), pins every buffer, sums their sizes,
// then, without the interpreter lock, asks whether the page cache holds [offset, offset + total)
// and reads through direct_fd only when it does not.
PyObject* read_direct(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[4];
    int fd = -1, direct_fd = -1;
    uint64_t offset = 0;
    if (!bind_fast(kReadDirectSig, args, nargs, kwnames, a) || !to_fd(a[0], "fd", &fd) ||
        !to_fd(a[1], "direct_fd", &direct_fd) || !to_u64(a[2], "offset", &offset))
      return nullptr;
    // The PySequence_Fast macros below read a list or tuple in place without converting it, so any
    // other sequence is refused here.
    if (!PyList_Check(a[3]) && !PyTuple_Check(a[3])) {
      raise_conversion(a[3], kListWord, "buffers");
      return nullptr;
    }
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(a[3]);
    // One export per buffer, kept until the function returns, so the memory `out` points into
    // stays valid while the lock is released.
    std::unique_ptr<HeldBuffer[]> held(new HeldBuffer[static_cast<size_t>(count)]);
    std::vector<OutBytes> out;
    out.reserve(static_cast<size_t>(count));
    uint64_t total = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
      HeldBuffer& b = held[static_cast<size_t>(i)];
      if (!to_writable(PySequence_Fast_GET_ITEM(a[3], i), "buffers", &b)) return nullptr;
      out.push_back(OutBytes{static_cast<uint8_t*>(b.view.buf), b.size()});
      // The range checked against the cache covers every buffer in turn: buffers of 4096 and 8192
      // bytes give total 12288, so [offset, offset + 12288).
      total += b.size();
    }
    Status read = Status::success();
    bool cached = false;
    {
      // The exports in `held` keep every buffer in place.
      WithoutGil unlocked;
      cached = range_cached(fd, offset, total);
      // When the range is cached nothing is read and `read` keeps its success value.
      if (!cached) read = read_direct(direct_fd, offset, out);
    }
    if (!read.ok()) return raise(read.error());
    // True means the bytes were read directly; False means nothing was read and the caller reads
    // through the cache.
    return PyBool_FromLong(!cached);
  });
}

PyMethodDef kReadDirectDef = {
    "read_direct", QS_FASTCALL(read_direct), METH_FASTCALL | METH_KEYWORDS,
    "read_direct(fd, direct_fd, offset, buffers)\n--\n\n"
    "Fills the writable buffers, in order, with the bytes of fd's file from offset\n"
    "on, read through direct_fd (the same file opened with O_DIRECT) around the\n"
    "page cache, without the interpreter lock. False, having read nothing, when the\n"
    "page cache holds the range: read it through the cache. Raises QuillStoreError\n"
    "(kind Io, errno set) when the read fails."};

}  // namespace

PyObject* read_direct_function(PyObject* module) {
  return module_function(&kReadDirectDef, module);
}

}  // namespace qs::py
