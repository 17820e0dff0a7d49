// The platform layer on POSIX systems (Linux first): file descriptors,
// fsync, flock and signals.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>

#include "pending_files.h"
#include "platform.h"

namespace parse_logo_bin::platform {
namespace {

std::error_code last_error() {
  return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
}

// Moves `fd` off the standard descriptors, where a closed standard stream
// would let it land; returns the descriptor to use, or -1.
int off_standard_descriptors(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

int open_descriptor(const Path& path, int flags, std::error_code& error,
                    mode_t mode = 0666) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  fd = off_standard_descriptors(fd);
  if (fd < 0) error = last_error();
  return fd;
}

bool stat_of(std::intptr_t handle, struct stat* status,
             std::error_code& error) {
  if (::fstat(static_cast<int>(handle), status) == 0) return true;
  error = last_error();
  return false;
}

}  // namespace

File File::open(const Path& path, Access access, std::error_code& error,
                std::uint32_t mode) {
  // O_NONBLOCK: opening a FIFO must not wait for a peer. It changes nothing
  // for the regular files that are read and written afterwards.
  int flags = O_NONBLOCK;
  switch (access) {
    case Access::kRead:
      flags |= O_RDONLY;
      break;
    case Access::kReadWrite:
      flags |= O_RDWR;
      break;
    case Access::kWriteOrCreate:
      flags |= O_WRONLY | O_CREAT;
      break;
    case Access::kCreateExclusive:
      flags |= O_RDWR | O_CREAT | O_EXCL;
      break;
  }
  error.clear();
  mode_t bits = static_cast<mode_t>(mode & 0777);
  int fd = open_descriptor(path, flags, error, bits);
  // A lease (Samba, nfsd) makes an open that does not wait fail; a plain
  // open breaks it. A FIFO or a device never answers so.
  if (fd < 0 && error == std::errc::operation_would_block) {
    error.clear();
    fd = open_descriptor(path, flags & ~O_NONBLOCK, error, bits);
  }
  return fd < 0 ? File() : File(fd);
}

bool File::is_regular_file(std::error_code& error) const {
  struct stat status;
  return stat_of(handle_, &status, error) && S_ISREG(status.st_mode);
}

Permissions File::permissions(std::error_code& error) const {
  struct stat status;
  if (!stat_of(handle_, &status, error)) return {};
  return {static_cast<std::uint32_t>(status.st_mode & 07777),
          static_cast<std::int64_t>(status.st_uid),
          static_cast<std::int64_t>(status.st_gid)};
}

FileId File::id(std::error_code& error) const {
  struct stat status;
  if (!stat_of(handle_, &status, error)) return {};
  return {static_cast<std::uint64_t>(status.st_dev),
          static_cast<std::uint64_t>(status.st_ino)};
}

std::uint64_t File::size(std::error_code& error) const {
  struct stat status;
  if (!stat_of(handle_, &status, error)) return 0;
  return static_cast<std::uint64_t>(status.st_size);
}

std::size_t File::read(void* buffer, std::size_t size, std::error_code& error) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    ssize_t count =
        ::read(static_cast<int>(handle_), bytes + done, size - done);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      error = last_error();
      break;
    }
    done += static_cast<std::size_t>(count);
  }
  return done;
}

void File::write(const void* buffer, std::size_t size, std::error_code& error) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    errno = 0;
    ssize_t count =
        ::write(static_cast<int>(handle_), bytes + done, size - done);
    if (count <= 0) {
      if (count < 0 && errno == EINTR) continue;
      error = last_error();  // EIO for a write of nothing, which has no errno
      return;
    }
    done += static_cast<std::size_t>(count);
  }
}

void File::seek(std::uint64_t offset, std::error_code& error) {
  if (::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) <
      0)
    error = last_error();
}

void File::truncate(std::uint64_t size, std::error_code& error) {
  if (::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) != 0)
    error = last_error();
}

namespace {

// sync_file_range() where the system has it. Its refusal to work at all (a
// kernel or file system without it, a sandbox that forbids it) leaves the
// work to the flush that follows; any other failure is the file's.
void sync_range(std::intptr_t handle, std::uint64_t offset,
                std::uint64_t length, unsigned int flags,
                std::error_code& error) {
#ifdef SYNC_FILE_RANGE_WRITE
  if (::sync_file_range(static_cast<int>(handle), static_cast<off_t>(offset),
                        static_cast<off_t>(length), flags) == 0)
    return;
  if (errno != ENOSYS && errno != EINVAL && errno != ESPIPE &&
      errno != EOPNOTSUPP && errno != EPERM)
    error = last_error();
#else
  (void)handle, (void)offset, (void)length, (void)flags, (void)error;
#endif
}

}  // namespace

void File::start_writeback(std::uint64_t offset, std::uint64_t length,
                           std::error_code& error) {
#ifdef SYNC_FILE_RANGE_WRITE
  sync_range(handle_, offset, length, SYNC_FILE_RANGE_WRITE, error);
#else
  sync_range(handle_, offset, length, 0, error);
#endif
}

void File::wait_for_writeback(std::uint64_t offset, std::uint64_t length,
                              std::error_code& error) {
#ifdef SYNC_FILE_RANGE_WRITE
  sync_range(handle_, offset, length,
             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                 SYNC_FILE_RANGE_WAIT_AFTER,
             error);
#else
  sync_range(handle_, offset, length, 0, error);
#endif
}

void File::sync(std::error_code& error) {
  if (::fsync(static_cast<int>(handle_)) != 0) error = last_error();
}

void File::set_owner(const Permissions& permissions) {
  if (permissions.owner < 0) return;
  struct stat status;
  std::error_code ignored;
  if (!stat_of(handle_, &status, ignored)) return;
  if (status.st_uid == static_cast<uid_t>(permissions.owner) &&
      status.st_gid == static_cast<gid_t>(permissions.group))
    return;
  if (::fchown(static_cast<int>(handle_), static_cast<uid_t>(permissions.owner),
               static_cast<gid_t>(permissions.group)) != 0) {
    // Not root: the group alone, where the process is in it. A refusal
    // leaves the file the process's, as cp without -p does.
    if (::fchown(static_cast<int>(handle_), static_cast<uid_t>(-1),
                 static_cast<gid_t>(permissions.group)) != 0)
      return;
  }
}

void File::set_mode(const Permissions& permissions) {
  ::fchmod(static_cast<int>(handle_),
           static_cast<mode_t>(permissions.mode & 07777));
}

void File::close(std::error_code& error) {
  if (handle_ == kClosed) return;
  // The descriptor is gone whatever close() says; it is never retried.
  if (::close(static_cast<int>(std::exchange(handle_, kClosed))) != 0 &&
      errno != EINTR)
    error = last_error();
}

void rename_replacing(const Path& from, const Path& to,
                      std::error_code& error) {
  if (::rename(from.c_str(), to.c_str()) != 0) error = last_error();
}

void remove_file(const Path& path, std::error_code& error) {
  if (::unlink(path.c_str()) != 0) error = last_error();
}

namespace {

int open_directory(const Path& directory, std::error_code& error) {
  return open_descriptor(directory.empty() ? Path(".") : directory,
                         O_RDONLY | O_DIRECTORY, error);
}

bool unreadable(const std::error_code& error) {
  return error == std::errc::permission_denied ||
         error == std::errc::operation_not_permitted;
}

// Waits for the lock on the open file `fd`; false where its file system
// cannot lock (ENOLCK, EOPNOTSUPP): the run then goes on unlocked.
bool lock(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Locks the file that `path` names, once the lock is held: a holder before
// may have replaced it under that name.
int lock_file_by_name(const Path& path) {
  for (;;) {
    std::error_code error;
    int fd = open_descriptor(path, O_RDONLY | O_NONBLOCK, error);
    if (fd < 0) return -1;
    struct stat held, named;
    if (!lock(fd) || ::fstat(fd, &held) != 0) return fd;
    if (::stat(path.c_str(), &named) != 0 ||
        (held.st_dev == named.st_dev && held.st_ino == named.st_ino))
      return fd;
    ::close(fd);
  }
}

void sync_and_close(int fd, std::error_code& error) {
  if (::fsync(fd) != 0 && !error) error = last_error();
  ::close(fd);
}

}  // namespace

void sync_directory(const Path& directory, const Path& file,
                    std::error_code& error) {
  int fd = open_directory(directory, error);
  if (fd >= 0) sync_and_close(fd, error);
  if (error && !(fd < 0 && unreadable(error))) return;
  error.clear();
  // The file too, whether the directory could be flushed or not: a file
  // system that has shut down (XFS) may answer a directory's flush with
  // success, never a file's.
  fd = open_descriptor(file, O_RDONLY | O_NONBLOCK, error);
  if (fd >= 0) sync_and_close(fd, error);
}

bool same_name(const Path& a, const Path& b) { return a == b; }

// A rename replaces any file here, read-only or not, in a directory that
// may be written.
bool can_replace(const Permissions&) { return true; }

DirectoryLock::DirectoryLock(const Path& directory, const Path& file) {
  std::error_code error;
  int fd = open_directory(directory, error);
  if (fd >= 0) {
    lock(fd);
  } else if (unreadable(error)) {
    fd = lock_file_by_name(file);
  }
  handle_ = fd;
}

DirectoryLock::~DirectoryLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));  // drops the lock
}

void prepare_command() {
  turn_on_removal_on_interrupt();
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      // open() takes the lowest free descriptor: this one.
      int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (null >= 0 && null != fd) ::close(null);
    }
  }
}

void use_binary_standard_output() {}  // no line-end translation here

namespace {

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kInterruptSignalCount = std::size(kInterruptSignals);

PendingFiles pending_files;
// Written once, before the handler is installed.
struct sigaction previous_actions[kInterruptSignalCount];

// Removes the pending files, then lets the signal do what it would have
// done without this handler: usually, end the process.
void remove_pending_files_on_signal(int signal_number) {
  int saved_errno = errno;
  pending_files.remove_all([](const char* name) { ::unlink(name); });
  for (std::size_t i = 0; i < kInterruptSignalCount; ++i) {
    if (kInterruptSignals[i] == signal_number)
      ::sigaction(signal_number, &previous_actions[i], nullptr);
  }
  ::raise(signal_number);  // delivered once this handler returns
  errno = saved_errno;
}

}  // namespace

void turn_on_removal_on_interrupt() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = remove_pending_files_on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kInterruptSignalCount; ++i) {
      ::sigaction(kInterruptSignals[i], nullptr, &previous_actions[i]);
      // A signal the caller ignores (nohup, say) stays ignored.
      if (previous_actions[i].sa_handler != SIG_IGN)
        ::sigaction(kInterruptSignals[i], &action, nullptr);
    }
  });
}

int remove_on_interrupt(const Path& path) { return pending_files.add(path); }

void forget_on_interrupt(int registration) {
  pending_files.forget(registration);
}

}  // namespace parse_logo_bin::platform
