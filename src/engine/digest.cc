// digest(): the XXH3-64 of a buffer, as save_tensors and File.digest compute
// it, for bytes the package already holds. digest128(): the XXH3-128 of a
// buffer, the identity of contents (a series' delta steps).
#include <array>

#include "base/xxh3.h"
#include "engine/engine.h"

namespace qs::py {
namespace {

const Signature kDigestSig{"digest()", {"data"}, 1};

PyObject* digest(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    HeldBuffer data;
    if (!bind_fast(kDigestSig, args, nargs, kwnames, a) || !to_bytes_like(a[0], "data", &data))
      return nullptr;
    uint64_t value = 0;
    {
      // The export in `data` keeps the bytes in place.
      WithoutGil unlocked;
      value = Xxh3::of(data.data(), static_cast<size_t>(data.size()));
    }
    return PyLong_FromUnsignedLongLong(value);
  });
}

PyMethodDef kDigestDef = {"digest", QS_FASTCALL(digest), METH_FASTCALL | METH_KEYWORDS,
                          "digest(data)\n--\n\n"
                          "The XXH3-64 digest of a buffer's bytes, without the interpreter lock."};

const Signature kDigest128Sig{"digest128()", {"data"}, 1};

PyObject* digest128(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    HeldBuffer data;
    if (!bind_fast(kDigest128Sig, args, nargs, kwnames, a) ||
        !to_bytes_like(a[0], "data", &data))
      return nullptr;
    std::array<uint8_t, 16> value;
    {
      WithoutGil unlocked;
      value = Xxh3::of128(data.data(), static_cast<size_t>(data.size()));
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.data()),
                                     static_cast<Py_ssize_t>(value.size()));
  });
}

PyMethodDef kDigest128Def = {
    "digest128", QS_FASTCALL(digest128), METH_FASTCALL | METH_KEYWORDS,
    "digest128(data)\n--\n\n"
    "The XXH3-128 digest of a buffer's bytes (16 bytes, big-endian), without the "
    "interpreter lock."};

}  // namespace

PyObject* digest_function(PyObject* module) { return module_function(&kDigestDef, module); }
PyObject* digest128_function(PyObject* module) {
  return module_function(&kDigest128Def, module);
}

}  // namespace qs::py
