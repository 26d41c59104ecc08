// The atomic commit: temporary file, fsync, rename, directory fsync; and
// the removal of temporary files whose writers are gone.
#include "writer/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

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

constexpr std::string_view kTempMark = ".qs.tmp.";

// Locks are taken without waiting: a conflict is an answer, not a reason to
// block. A prober holds a file's lock only for a moment, so a writer that
// meets one tries again a few times before it calls the file taken.
constexpr int kLockAttempts = 7;  // about 60 ms of waiting in all

enum class Lock { Held, Busy, Unsupported };

// The lock every writer holds on its temporary file: F_WRLCK over the whole
// file, whatever its length.
Result<Lock> lock_whole_file(int fd) {
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 0;
  while (::fcntl(fd, F_OFD_SETLK, &lk) != 0) {
    switch (errno) {
      case EINTR: continue;
      case EAGAIN:
      case EACCES: return Lock::Busy;
      // No locks on this file system (or no OFD locks in this kernel).
      case ENOLCK:
      case EOPNOTSUPP:
      case ENOSYS:
      case EINVAL: return Lock::Unsupported;
      default: return QsError::io_errno(errno);
    }
  }
  return Lock::Held;
}

void pause_before_attempt(int attempt) {
  const struct timespec wait = {0, (1L << attempt) * 1000000L};
  ::nanosleep(&wait, nullptr);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the name still leads to the file open at `fd`: another writer or
// a prober may have removed or replaced it before we held the lock.
bool name_leads_to(const std::string& path, int fd) {
  struct stat at_name, held;
  return ::lstat(path.c_str(), &at_name) == 0 && ::fstat(fd, &held) == 0 &&
         same_file(at_name, held);
}

// The writer's id in a temporary file name "{anything}.qs.tmp.{pid}", or 0
// when `name` is none: digits only, as std::to_string writes them.
long pid_of_temp_name(std::string_view name) {
  const size_t mark = name.rfind(kTempMark);
  if (mark == std::string_view::npos) return 0;
  const std::string_view digits = name.substr(mark + kTempMark.size());
  if (digits.empty() || digits.size() > 18 || digits[0] == '0') return 0;
  long pid = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

std::string_view last_component(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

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
  UniqueFd fd;
  bool reused = false;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kLockAttempts) return QsError::io_errno(EBUSY);
    if (attempt > 0) pause_before_attempt(attempt - 1);
    int raw = open_retrying(temp_.c_str(), flags | O_CREAT | O_EXCL, initial);
    reused = false;
    if (raw < 0 && errno == EEXIST) {
      // Left by a killed process with our id, or in use by a live writer
      // with it: reused if it is a regular file whose lock we get, and
      // nothing else is even opened.
      struct stat st;
      if (::lstat(temp_.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;  // removed meanwhile
        return QsError::io_errno(errno);
      }
      if (S_ISLNK(st.st_mode)) return QsError::io_errno(ELOOP);
      if (S_ISDIR(st.st_mode)) return QsError::io_errno(EISDIR);
      if (!S_ISREG(st.st_mode)) return QsError::io_errno(ENXIO);
      // Not truncated before we hold its lock: it may be a live writer's.
      raw = open_retrying(temp_.c_str(), flags, 0);
      if (raw < 0 && errno == ENOENT) continue;
      reused = true;
    }
    if (raw < 0) return QsError::io_errno(errno);
    fd = UniqueFd(raw);
    if (reused) {
      // Swapped between the look and the open.
      struct stat st;
      if (::fstat(fd.get(), &st) != 0) return QsError::io_errno(errno);
      if (!S_ISREG(st.st_mode)) return QsError::io_errno(ENXIO);
    }
    QS_ASSIGN_OR_RETURN(const Lock lock, lock_whole_file(fd.get()));
    // Held by a live writer, or by a prober about to remove a file it found
    // unlocked (even our new one, caught before we locked it): look again.
    if (lock == Lock::Busy) continue;
    // Without locks the file is used as before: nothing can tell whose it is.
    if (lock == Lock::Unsupported) break;
    // A prober that held the lock before us may have removed the name.
    if (name_leads_to(temp_, fd.get())) break;
  }
  if (reused && ::ftruncate(fd.get(), 0) != 0) return QsError::io_errno(errno);
  fd_ = std::move(fd);
  if (replaces || reused) {
    const mode_t bits = replaces ? (old.st_mode & 0777) : (0666 & ~current_umask());
    // Kept writable by its owner until the commit, so that the file of a
    // killed writer can still be opened and probed by the next save.
    if (::fchmod(fd_.get(), bits | S_IWUSR) != 0) return QsError::io_errno(errno);
    if ((bits & S_IWUSR) == 0) late_bits_ = bits;
  }
  remove_abandoned_siblings(name_max);
  return Status::success();
}

void AtomicFile::remove_abandoned_siblings(long name_max) const {
  const std::string dir = parent_directory(target_);
  // A directory we may write but not list (-wx) keeps its leftovers.
  std::unique_ptr<DIR, DirClose> listing(::opendir(dir.c_str()));
  if (!listing) return;
  const std::string_view own = last_component(temp_);
  // The target's path up to its last component, so the names read stay
  // relative to where the target is, as `dir` is.
  const std::string prefix =
      target_.substr(0, target_.size() - last_component(target_).size());
  while (const dirent* e = ::readdir(listing.get())) {
    const std::string_view name = e->d_name;
    const long pid = pid_of_temp_name(name);
    // Only this target's names, in either form, for the pid they carry.
    if (pid == 0 || name == own) continue;
    if (last_component(temp_name(target_, name_max, pid)) != name) continue;
    // Best effort: a file that cannot be probed or removed stays, and the
    // save goes on.
    (void)remove_if_abandoned(prefix + std::string(name));
  }
}

Status AtomicFile::commit() {
  // The data must be on disk before the rename can expose it under the
  // target's name, or a crash could leave an empty or partial target.
  if (::fsync(fd_.get()) != 0) return QsError::io_errno(errno);
  if (late_bits_) {
    // Only now, so that a writer killed during the long flush above leaves
    // a file its owner can open; the second flush has only the inode to write.
    if (::fchmod(fd_.get(), *late_bits_) != 0) return QsError::io_errno(errno);
    if (::fsync(fd_.get()) != 0) return QsError::io_errno(errno);
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return QsError::io_errno(errno);
  renamed_ = true;
  // Closing drops the lock, now on the target's file.
  fd_.reset();
  return sync_directory(parent_directory(target_));
}

Result<TempFileState> remove_if_abandoned(std::string_view path_view) {
  if (path_view.find('\0') != std::string_view::npos) return QsError::io_nul_in_path();
  if (pid_of_temp_name(last_component(path_view)) == 0) return QsError::io_errno(EINVAL);
  const std::string path(path_view);
  struct stat seen;
  if (::lstat(path.c_str(), &seen) != 0) {
    if (errno == ENOENT) return TempFileState::Gone;
    return QsError::io_errno(errno);
  }
  if (!S_ISREG(seen.st_mode)) return TempFileState::NotAFile;
  // Write-only: a write lock needs it. Never truncated, never written.
  const int raw = open_retrying(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK |
                                                  O_NOCTTY, 0);
  if (raw < 0) {
    if (errno == ENOENT) return TempFileState::Gone;
    // Replaced by a link, or by a FIFO without a reader, since the look.
    if (errno == ELOOP || errno == ENXIO) return TempFileState::NotAFile;
    return QsError::io_errno(errno);
  }
  const UniqueFd fd(raw);
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0) return QsError::io_errno(errno);
  if (!S_ISREG(opened.st_mode)) return TempFileState::NotAFile;
  if (!same_file(seen, opened)) return TempFileState::Gone;
  QS_ASSIGN_OR_RETURN(const Lock lock, lock_whole_file(fd.get()));
  if (lock == Lock::Busy) return TempFileState::Live;
  if (lock == Lock::Unsupported) return TempFileState::Unknown;
  // The lock is ours until fd closes, after the unlink: a writer reusing
  // this file cannot lock it meanwhile. The name must still lead to it, or
  // another prober removed it first and the name may be a new writer's.
  if (!name_leads_to(path, fd.get())) return TempFileState::Gone;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return TempFileState::Gone;
    return QsError::io_errno(errno);
  }
  return TempFileState::Abandoned;
}

}  // namespace qs
