// The atomic commit: temporary file, fsync, rename, directory fsync.
#include "writer/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// The process's umask, read without setting it (umask() would change it for
// a moment under every other thread). Unknown: the strictest.
mode_t current_umask() {
  FILE* status = std::fopen("/proc/self/status", "re");
  mode_t mask = 077;
  if (status == nullptr) return mask;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "Umask:", 6) == 0) {
      mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8)) & 0777;
      break;
    }
  }
  std::fclose(status);
  return mask;
}

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::string temp_name(std::string_view target, long name_max, long pid) {
  const std::string tail = ".qs.tmp." + std::to_string(pid);
  const size_t slash = target.rfind('/');
  const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view name = target.substr(start);
  if (name_max <= 0 || name.size() + tail.size() <= static_cast<size_t>(name_max)) {
    return std::string(target) + tail;
  }
  // Too long: a prefix of the name, then a hash of all of it so that long
  // names sharing that prefix still get names of their own.
  uint32_t hash = 2166136261u;  // FNV-1a
  for (const char c : name) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  char mark[10];
  std::snprintf(mark, sizeof mark, "~%08x", hash);
  const size_t room = static_cast<size_t>(name_max) - tail.size() - (sizeof mark - 1);
  size_t keep = std::min(name.size(), room);
  // Cut between UTF-8 characters, not inside one.
  while (keep > 0 && (static_cast<uint8_t>(name[keep]) & 0xC0) == 0x80) --keep;
  return std::string(target.substr(0, start)) + std::string(name.substr(0, keep)) + mark + tail;
}

AtomicFile::~AtomicFile() {
  if (fd_.valid() && !renamed_) ::unlink(temp_.c_str());
}

Status AtomicFile::create(std::string_view target) {
  if (target.find('\0') != std::string_view::npos) return QsError::io_nul_in_path();
  target_ = std::string(target);
  const std::string dir = parent_directory(target_);
  errno = 0;
  long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (name_max < 0 && errno == 0) name_max = 0;  // no limit
  if (name_max < 0) name_max = 255;  // unknown: the common limit
  temp_ = temp_name(target_, name_max, ::getpid());

  // The new file takes the old one's permission bits: a private file must
  // not become readable by others through being saved again.
  struct stat old;
  const bool replaces = ::stat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  // Until its bits are set, the file is private to us.
  const mode_t initial = replaces ? 0600 : 0666;

  // O_NOFOLLOW: the name is predictable, so a link planted under it must not
  // be followed to overwrite or create a file elsewhere. O_NONBLOCK: nothing
  // at that name may block the open.
  const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int raw = open_retrying(temp_.c_str(), flags | O_CREAT | O_EXCL, initial);
  bool reused = false;
  if (raw < 0 && errno == EEXIST) {
    // Left by a killed process with our id: reused if it is a regular file,
    // and nothing else is even opened.
    struct stat st;
    if (::lstat(temp_.c_str(), &st) != 0) return QsError::io_errno(errno);
    if (S_ISLNK(st.st_mode)) return QsError::io_errno(ELOOP);
    if (S_ISDIR(st.st_mode)) return QsError::io_errno(EISDIR);
    if (!S_ISREG(st.st_mode)) return QsError::io_errno(ENXIO);
    raw = open_retrying(temp_.c_str(), flags | O_TRUNC, 0);
    reused = true;
  }
  if (raw < 0) return QsError::io_errno(errno);
  UniqueFd fd(raw);
  if (reused) {
    // Swapped between the look and the open.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return QsError::io_errno(errno);
    if (!S_ISREG(st.st_mode)) return QsError::io_errno(ENXIO);
  }
  fd_ = std::move(fd);
  if (replaces || reused) {
    const mode_t bits = replaces ? (old.st_mode & 0777) : (0666 & ~current_umask());
    if (::fchmod(fd_.get(), bits) != 0) return QsError::io_errno(errno);
  }
  return Status::success();
}

Status AtomicFile::commit() {
  // The data must be on disk before the rename can expose it under the
  // target's name, or a crash could leave an empty or partial target.
  if (::fsync(fd_.get()) != 0) return QsError::io_errno(errno);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return QsError::io_errno(errno);
  renamed_ = true;
  fd_.reset();
  return sync_directory(parent_directory(target_));
}

}  // namespace qs
