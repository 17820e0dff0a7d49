// What the POSIX files of the platform share (common.h).
#include "platform/posix/common.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/links.h"

namespace parse_logo_bin::platform {

// Maps errno to a generic error code, with EIO standing in for an errno of 0, so that a failed
// call never yields an error code that tests false.
std::error_code last_error() {
  return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
}

// A negative fd passes through as it came. A descriptor from 0 to 2 is duplicated to the lowest
// free number above STDERR_FILENO, with close-on-exec, and the original is closed. If fcntl fails,
// -1 is returned and fd is closed all the same.
int off_standard_descriptors(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  // close() may overwrite errno, so the duplication's errno is kept for the caller.
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

namespace {

// How long the kernel lets a lease holder take to give its lease up
// (/proc/sys/fs/lease-break-time), and some more.
long lease_break_seconds() {
  // Stays at 45 when the file cannot be opened or read. atol stops at the trailing newline, so the
  // usual text "45\n" gives 45 + 5 = 50 seconds.
  long seconds = 45;  // the kernel's default
  int fd = ::open("/proc/sys/fs/lease-break-time", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char text[32] = {};
    // Reads at most 31 bytes, so the zeroed buffer always ends in a NUL.
    if (::read(fd, text, sizeof text - 1) > 0) seconds = std::atol(text);
    ::close(fd);
  }
  return seconds + 5;
}

}  // namespace

int open_descriptor(const Path& path, int flags, std::error_code& error,
                    mode_t mode, int directory) {
  int fd;
  // A holder that takes its lease again each time it is broken could hold
  // the run for good: past the lease-break time, the open fails.
  constexpr long kPauseMilliseconds = 10;
  // With the default time: 50 s * 1000 / 10 ms = 5000 pauses of 10 ms each.
  long pauses_left = lease_break_seconds() * 1000 / kPauseMilliseconds;
  for (;;) {
    fd = directory == AT_FDCWD
             ? ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode)
             : ::openat(directory, path.c_str(), flags | O_NONBLOCK | O_CLOEXEC,
                        mode);
    // Any error other than EINTR or EWOULDBLOCK ends the loop. EINTR retries at once without using
    // up a pause.
    if (fd >= 0 || (errno != EINTR && errno != EWOULDBLOCK)) break;
    if (errno == EWOULDBLOCK) {
      // Once the pauses are spent, errno is still EWOULDBLOCK, and that is what the caller gets as
      // its error.
      if (pauses_left-- == 0) break;
      const struct timespec pause = {0, kPauseMilliseconds * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
  }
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

#ifdef O_PATH
// Starts at "/" or ".". Each step opens one part relative to the last with O_NOFOLLOW and
// O_DIRECTORY, then closes the last. For "a/b", "." is opened, then "a" in it (closing "."), then
// "b" in "a" (closing "a").
int walk_without_links(const Path& path) {
  constexpr int kWalk = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int walked =
      off_standard_descriptors(::open(path.is_absolute() ? "/" : ".", kWalk));
  for (const Path& part : path.relative_path()) {
    // After a failed step, walked is -1 with errno set, and the remaining parts are skipped.
    if (walked < 0) break;
    if (part.empty() || part == ".") continue;
    int next = off_standard_descriptors(::openat(walked, part.c_str(), kWalk));
    int saved = errno;
    struct stat status;
    // A symbolic link fails the O_DIRECTORY open with ENOTDIR, so it is told apart from a plain
    // file and reported as ELOOP.
    if (next < 0 && saved == ENOTDIR &&
        ::fstatat(walked, part.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(status.st_mode))
      saved = ELOOP;
    ::close(walked);
    errno = saved;
    walked = next;
  }
  return walked;
}

// A bare name has an empty parent, whose walk opens just ".".
int open_directory_without_links(const Path& path) {
  return walk_without_links(path.parent_path());
}
#endif

int descriptor_of(const std::shared_ptr<const DirectoryHandle>& handle) {
  return handle ? handle->fd : AT_FDCWD;
}

// For example, /tmp (root's, mode 1777) gives false for an entry with one link and true for one
// with two. A directory of another owner gives true whatever its bits.
bool placed_by_others(const struct stat& directory, const struct stat& entry) {
  if (!may_follow_link_of(static_cast<std::int64_t>(directory.st_uid)))
    return true;
  // Neither group nor others may write here, so no one else could have placed the entry.
  if ((directory.st_mode & 022) == 0) return false;
  return (directory.st_mode & S_ISVTX) == 0 || entry.st_nlink > 1;
}

}  // namespace parse_logo_bin::platform
