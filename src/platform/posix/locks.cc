// Locks on POSIX: flock on the directory and on the file replaced, and who
// holds them, from /proc/locks.
#include "platform/locks.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "platform/posix/common.h"

namespace parse_logo_bin::platform {

namespace {

// Reads the whole of a small file of the system, as /proc/locks.
std::string read_system_file(const char* path) {
  std::string text;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t count;
  while ((count = ::read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(count));
  ::close(fd);
  return text;
}

// The name of the user `uid`, or its number where it has none.
std::string user_name(uid_t uid) {
  struct passwd entry, *found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
    return found->pw_name;
  return std::to_string(uid);
}

// What a wait for the lock on `fd` is for: the process that holds an flock
// on its file and that process's user, as /proc/locks and the owner of
// /proc/PID tell on Linux; no holder where they do not (another system, a
// holder gone that left its lock to a child, one out of sight).
LockWait wait_for(int fd, const Path& name) {
  LockWait wait;
  wait.file = name;
  struct stat file;
  if (::fstat(fd, &file) != 0) return wait;
  const std::string locks = read_system_file("/proc/locks");
  long holder = -1, on_inode_alone = -1;
  for (std::size_t start = 0; start < locks.size();) {
    std::size_t end = locks.find('\n', start);
    if (end == std::string::npos) end = locks.size();
    const std::string line = locks.substr(start, end - start);
    start = end + 1;
    // "1: FLOCK  ADVISORY  WRITE 1234 08:02:131 0 EOF"; a waiter's line has
    // "->" before its type.
    char type[16];
    long pid;
    unsigned major_number, minor_number;
    unsigned long inode;
    if (std::sscanf(line.c_str(), "%*d: %15s %*s %*s %ld %x:%x:%lu", type, &pid,
                    &major_number, &minor_number, &inode) != 5 ||
        std::strcmp(type, "FLOCK") != 0 || pid <= 0 || inode != file.st_ino)
      continue;
    // Some file systems (btrfs) show another device there than stat does.
    if (major_number == major(file.st_dev) &&
        minor_number == minor(file.st_dev)) {
      holder = pid;
      break;
    }
    if (on_inode_alone < 0) on_inode_alone = pid;
  }
  if (holder < 0) holder = on_inode_alone;
  struct stat process;
  const std::string proc = "/proc/" + std::to_string(holder);
  if (holder > 0 && ::stat(proc.c_str(), &process) == 0) {
    wait.holder = holder;
    wait.user = user_name(process.st_uid);
  }
  return wait;
}

// Waits for the exclusive flock on `fd`; false where its file system cannot
// lock (ENOLCK, EOPNOTSUPP): the run then goes on unlocked. A wait that
// lasts about a second is told to `notice`, if any, once for as long as
// `said` lives.
bool wait_for_lock(int fd, const Path& name, LockWaitNotice notice,
                   bool& said) {
  if (notice && !said) {
    // Tried every 10 ms for a second, before it is said.
    constexpr long kPauseMilliseconds = 10;
    for (int tries = 0; tries < 1000 / kPauseMilliseconds; ++tries) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno != EWOULDBLOCK && errno != EINTR) return false;
      const struct timespec pause = {0, kPauseMilliseconds * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
    said = true;
    notice(wait_for(fd, name));
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

FileLock File::lock(const Path& name, LockWaitNotice notice) const {
  // Held through a descriptor of its own, so that the lock outlives this
  // File's close.
  int held = off_standard_descriptors(
      ::fcntl(static_cast<int>(handle_), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (held < 0) return FileLock();
  bool said = false;
  if (!wait_for_lock(held, name, notice, said)) {  // cannot lock
    ::close(held);
    return FileLock();
  }
  return FileLock(held);
}

namespace {

// Lets go of the lock that `held` holds, if any.
void unlock(std::intptr_t held) {
  if (held >= 0) ::close(static_cast<int>(held));  // drops the lock
}

}  // namespace

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    unlock(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() { unlock(handle_); }

namespace {

int open_directory(const Path& directory, std::error_code& error) {
  return open_descriptor(directory.empty() ? Path(".") : directory,
                         O_RDONLY | O_DIRECTORY, error);
}

// Locks the file that `path` names, once the lock is held: a holder before
// may have replaced it under that name. `id` gets the file locked.
int lock_file_by_name(const Path& path, LockWaitNotice notice, bool& said,
                      FileId& id) {
  for (;;) {
    // Only a regular file: a device is never opened, even to be locked.
    struct stat named;
    if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode))
      return -1;
    std::error_code error;
    int fd = open_descriptor(path, O_RDONLY | O_NOFOLLOW, error);
    if (fd < 0) return -1;
    struct stat held;
    id = FileId();  // none but a file locked
    if (!wait_for_lock(fd, path, notice, said) || ::fstat(fd, &held) != 0)
      return fd;
    id = {static_cast<std::uint64_t>(held.st_dev),
          static_cast<std::uint64_t>(held.st_ino)};
    if (::lstat(path.c_str(), &named) != 0 ||
        (held.st_dev == named.st_dev && held.st_ino == named.st_ino))
      return fd;
    ::close(fd);
  }
}

}  // namespace

DirectoryAndFileLock::DirectoryAndFileLock(const Path& directory,
                                           const Path& file,
                                           LockWaitNotice notice) {
  std::error_code error;
  int fd = open_directory(directory, error);
  bool said = false;  // once for both
  if (fd >= 0) wait_for_lock(fd, directory, notice, said);
  handle_ = fd;
  file_handle_ = lock_file_by_name(file, notice, said, file_id_);
}

DirectoryAndFileLock::~DirectoryAndFileLock() {
  // Closed, the descriptors drop their locks.
  if (file_handle_ >= 0) ::close(static_cast<int>(file_handle_));
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace parse_logo_bin::platform
