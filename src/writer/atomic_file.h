// The atomic commit: a temporary file beside the target that replaces it in
// one rename once its bytes are on stable storage.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "format/error.h"
#include "base/unique_fd.h"

namespace qs {

// Usage: create(), write through fd(), then commit(). A file that is never
// committed stays where it is; the next commit from a process with the same
// id truncates and reuses it.
class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates "{target}.qs.tmp.{pid}" for writing. A symbolic link under
  // that name is refused, never followed.
  // Errors: Io (including a NUL byte in `target`).
  Status create(std::string_view target);

  // The temporary file's descriptor, valid between create() and commit().
  int fd() const { return fd_->get(); }

  // Flushes the temporary file to stable storage and renames it over the
  // target, then flushes the directory unless it cannot be read.
  // Errors: Io.
  Status commit();

 private:
  std::string target_;
  std::string temp_;
  std::optional<UniqueFd> fd_;
};

}  // namespace qs
