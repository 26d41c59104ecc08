// The atomic commit: temporary file, fsync, rename, directory fsync.
#include "writer/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qs {

namespace {

std::string parent_directory(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Makes the rename itself durable.
Status sync_directory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A directory we may write but not read (-wx) cannot be opened to sync.
  // The target is already replaced by now, so failing would report a save
  // that in fact happened.
  if (!fd.valid() && errno == EACCES) return Status::success();
  if (!fd.valid()) return QsError::io_errno(errno);
  if (::fsync(fd.get()) != 0) return QsError::io_errno(errno);
  return Status::success();
}

}  // namespace

Status AtomicFile::create(std::string_view target) {
  if (target.find('\0') != std::string_view::npos) return QsError::io_nul_in_path();
  target_ = std::string(target);
  temp_ = target_ + ".qs.tmp." + std::to_string(::getpid());
  // The name is predictable, so a link planted under it must not be
  // followed: that would overwrite or create a file elsewhere.
  fd_.emplace(::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd_->valid()) return QsError::io_errno(errno);
  return Status::success();
}

Status AtomicFile::commit() {
  // The data must be on disk before the rename can expose it under the
  // target's name, or a crash could leave an empty or partial target.
  if (::fsync(fd_->get()) != 0) return QsError::io_errno(errno);
  fd_.reset();
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return QsError::io_errno(errno);
  return sync_directory(parent_directory(target_));
}

}  // namespace qs
