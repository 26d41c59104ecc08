// The atomic commit: a temporary file beside the target that replaces it in
// one rename once its bytes are on stable storage.
#pragma once

#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "format/error.h"

namespace qs {

// Usage: create(), write through fd(), then commit(). A temporary file that
// is never committed is removed when the AtomicFile goes (best effort); one
// left by a killed process with the same id is truncated and reused.
class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates "{target}.qs.tmp.{pid}" for writing, its last component
  // shortened when the name would be too long for the file system. The new
  // file gets the permission bits of the regular file at `target`, or 0666
  // minus the umask when there is none. Only a regular file is reused under
  // the temporary name: a symbolic link is refused (ELOOP), a directory
  // (EISDIR), anything else (FIFO, socket, device) with ENXIO, never opened
  // for writing. Errors: Io (including a NUL byte in `target`).
  Status create(std::string_view target);

  // The temporary file's descriptor, valid between create() and commit().
  int fd() const { return fd_.get(); }

  // Flushes the temporary file to stable storage and renames it over the
  // target, then flushes the directory unless it cannot be read.
  // Errors: Io.
  Status commit();

  const std::string& temp_path() const { return temp_; }

 private:
  std::string target_;
  std::string temp_;
  UniqueFd fd_;
  bool renamed_ = false;
};

// The temporary name for `target` in a directory whose names may be
// `name_max` bytes long. Exposed for tests.
std::string temp_name(std::string_view target, long name_max, long pid);

}  // namespace qs
