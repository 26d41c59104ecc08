// The atomic commit: a temporary file beside the target that replaces it in
// one rename once its bytes are on stable storage.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "format/error.h"

namespace qs {

// Usage: create(), write through fd(), then commit(). A temporary file that
// is never committed is removed when the AtomicFile goes (best effort).
//
// A writer holds an open-file-description lock (F_OFD_SETLK, F_WRLCK over
// the whole file: l_whence SEEK_SET, l_start 0, l_len 0) on its temporary
// file from right after creating or reopening it until the descriptor is
// closed after the rename or the removal. The kernel drops the lock when
// the process dies, so a temporary file whose lock can be taken belongs to
// no live writer. OFD locks belong to the open file description, not to the
// process: two threads of one process conflict as two processes do, and a
// probe never releases a lock held through another descriptor.
//
// Shared file systems: on NFS the locks are held by the server, so writers
// on other hosts are seen; a dead client's lock is released only when its
// lease expires (or its lock manager notices the reboot), and its file is
// removed by a save after that. Mounted with local locks only (nolock,
// local_lock=posix or all), writers on other hosts are invisible, and a
// save there may remove another host's file under it: that host's save
// then fails at its rename, its target intact. Where the file system keeps
// no locks at all (ENOLCK, EOPNOTSUPP, ENOSYS or EINVAL from the lock
// call), writers write unlocked as before and nothing is ever removed,
// since no one can tell a dead writer's file from a live one's.
class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates "{target}.qs.tmp.{pid}" for writing and locks it, its last
  // component shortened when the name would be too long for the file
  // system. The new file gets the permission bits of the regular file at
  // `target`, or 0666 minus the umask when there is none; bits without the
  // owner's write permission only at commit(), so that a killed writer's
  // file can still be opened by a later save of its owner to probe its lock.
  // Only a regular file is reused under the temporary name, and only once
  // its lock is taken (a killed process with our id left it): a symbolic
  // link is refused (ELOOP), a directory (EISDIR), anything else (FIFO,
  // socket, device) with ENXIO, never opened for writing; a file another
  // live writer holds (another thread of this process saving the same
  // target, or a process with our id on another host of a shared file
  // system) is left as it is and the save refused with EBUSY. Then removes
  // the temporary files of the same target whose writers are gone (see
  // remove_if_abandoned); that cleanup is best effort and never fails the
  // save. Errors: Io (including a NUL byte in `target`).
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
  // Bits set only at commit, as they take away the owner's write permission.
  std::optional<mode_t> late_bits_;
  bool renamed_ = false;

  // Removes the leftovers of other writers of target_ whose writers are gone.
  void remove_abandoned_siblings(long name_max) const;
};

// The temporary name for `target` in a directory whose names may be
// `name_max` bytes long. Exposed for tests.
std::string temp_name(std::string_view target, long name_max, long pid);

// What a probe found at a temporary file's name.
enum class TempFileState : uint8_t {
  Abandoned,  // a regular file whose lock could be taken: its writer is gone
  Live,       // a regular file a live writer holds
  Unknown,    // the file system keeps no locks: whether its writer lives is unknowable
  NotAFile,   // a symbolic link, directory, FIFO, socket or device: never opened
  Gone,       // nothing there, or the name moved to another file during the probe
};

// Whether the temporary file at `path` (a name "*.qs.tmp.{digits}" as
// temp_name makes them) was left by a writer that is gone, and if so
// removes it; returns what it found (Abandoned means removed). Only a
// regular file is opened (write-only, without following links, never
// truncated), and the lock of the probe is held until the name is removed,
// so a writer that starts reusing the name meanwhile cannot lose its file.
// For directories of files written by this writer, e.g. a checkpoint's
// sweep of interrupted shard writes.
// Errors: Io: EINVAL when the last component of `path` is not a temporary
// name; what lstat, open, the lock or unlink report otherwise (EACCES for
// another user's file, EROFS, ...).
Result<TempFileState> remove_if_abandoned(std::string_view path);

}  // namespace qs
