// digest(): the XXH3-64 of a buffer, as save_tensors and File.digest compute
// it, for bytes the package already holds.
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

}  // namespace

PyObject* digest_function(PyObject* module) { return module_function(&kDigestDef, module); }

}  // namespace qs::py
