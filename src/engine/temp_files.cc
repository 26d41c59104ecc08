// write_atomic() and remove_if_abandoned(): the package's own files are
// written through the core's atomic commit, and temporary files are removed
// by the core's one rule, so every writer of a directory holds the same lock
// and every remover honours it.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "writer/atomic_file.h"

namespace qs::py {
namespace {

// Writes `size` bytes at `data` to "{path}.qs.tmp.{pid}" (locked while it is
// written, see AtomicFile) and renames that over `path`.
Status write_bytes_atomic(const std::string& path, const uint8_t* data, uint64_t size) {
  AtomicFile file;
  QS_TRY(file.create(path));
  while (size > 0) {
    // One write() moves at most about 2 GiB on Linux; ask for no more.
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(size, uint64_t{1} << 30));
    const ssize_t w = ::write(file.fd(), data, chunk);
    if (w < 0) {
      if (errno == EINTR) continue;
      return QsError::io_errno(errno);
    }
    data += w;
    size -= static_cast<uint64_t>(w);
  }
  return file.commit();
}

const char* state_name(TempFileState state) {
  switch (state) {
    case TempFileState::Abandoned: return "abandoned";
    case TempFileState::Live: return "live";
    case TempFileState::Unknown: return "unknown";
    case TempFileState::NotAFile: return "not a file";
    case TempFileState::Gone: return "gone";
  }
  return "unknown";
}

const Signature kWriteSig{"write_atomic()", {"path", "data"}, 2};
const Signature kRemoveSig{"remove_if_abandoned()", {"path"}, 1};

PyObject* write_atomic(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    std::string_view path;
    HeldBuffer data;
    if (!bind_fast(kWriteSig, args, nargs, kwnames, a) || !to_text(a[0], "path", &path) ||
        !to_bytes_like(a[1], "data", &data))
      return nullptr;
    const std::string target(path);
    std::optional<Status> done;
    {
      // The export in `data` keeps the bytes in place.
      WithoutGil unlocked;
      done.emplace(write_bytes_atomic(target, data.data(), data.size()));
    }
    if (!done->ok()) return raise(done->error());
    Py_RETURN_NONE;
  });
}

PyObject* remove_abandoned(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    std::string_view path;
    if (!bind_fast(kRemoveSig, args, nargs, kwnames, a) || !to_text(a[0], "path", &path))
      return nullptr;
    const std::string temp(path);
    std::optional<Result<TempFileState>> found;
    {
      WithoutGil unlocked;
      found.emplace(remove_if_abandoned(temp));
    }
    if (!found->ok()) return raise(found->error());
    return PyUnicode_FromString(state_name(found->value()));
  });
}

PyMethodDef kWriteDef = {
    "write_atomic", QS_FASTCALL(write_atomic), METH_FASTCALL | METH_KEYWORDS,
    "write_atomic(path, data)\n--\n\n"
    "Replace the file at path by data: written to a temporary file beside it\n"
    "(locked while it is written), flushed to disk and renamed over path, the\n"
    "rename flushed too. Temporary files of the same path whose writers are\n"
    "gone are removed on the way."};

PyMethodDef kRemoveDef = {
    "remove_if_abandoned", QS_FASTCALL(remove_abandoned), METH_FASTCALL | METH_KEYWORDS,
    "remove_if_abandoned(path)\n--\n\n"
    "Remove the temporary file at path (a name '*.qs.tmp.{pid}') if its writer\n"
    "is gone. Returns what was found: 'abandoned' (and removed), 'live',\n"
    "'unknown' (the file system keeps no locks), 'not a file' or 'gone'."};

}  // namespace

PyObject* write_atomic_function(PyObject* module) { return module_function(&kWriteDef, module); }
PyObject* remove_if_abandoned_function(PyObject* module) {
  return module_function(&kRemoveDef, module);
}

}  // namespace qs::py
