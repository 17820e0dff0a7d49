// Open files on POSIX: descriptors, read, write, fsync, sync_file_range.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/directory.h"
#include "platform/posix/common.h"

namespace parse_logo_bin::platform {

File File::open(const Path& path, Access access, std::error_code& error,
                Links links) {
  error.clear();
  // Either way the last component is opened with O_NOFOLLOW. This branch resolves any directories
  // before it by name, following their links. The other walks them without links where O_PATH
  // exists.
  if (links == Links::kNotAtTheEnd || !path.has_parent_path())
    return Directory().open_file(path, access, error);
  Directory directory = Directory::open(path.parent_path(), error);
  // A parent that cannot be opened gives a closed File with its error set.
  if (error) return File();
  return directory.open_file(path.filename(), access, error);
}

// False with error set when fstat fails, and false without error for a directory, FIFO, device or
// other non-regular file.
bool File::is_regular_file(std::error_code& error) const {
  struct stat status;
  return stat_of(handle_, &status, error) && S_ISREG(status.st_mode);
}

// Device and inode, as Directory::id_of gives them, so the two can be compared. An empty FileId is
// returned on failure.
FileId File::id(std::error_code& error) const {
  struct stat status;
  if (!stat_of(handle_, &status, error)) return {};
  return {static_cast<std::uint64_t>(status.st_dev),
          static_cast<std::uint64_t>(status.st_ino)};
}

// 0 on failure too, so only `error` tells a failure from an empty file.
std::uint64_t File::size(std::error_code& error) const {
  struct stat status;
  if (!stat_of(handle_, &status, error)) return 0;
  return static_cast<std::uint64_t>(status.st_size);
}

std::uint64_t File::link_count(std::error_code& error) const {
  struct stat status;
  if (!stat_of(handle_, &status, error)) return 0;
  return static_cast<std::uint64_t>(status.st_nlink);
}

// Loops until `size` bytes are read or end of file. Asking for 100 bytes with 30 left returns 30
// with no error. On an error, the bytes already read are still counted in the result.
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
    // Cleared so that a write of 0 bytes, which sets no errno, reaches last_error() as 0 and
    // becomes EIO.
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

// Absolute offset from the start of the file, cast to off_t.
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
  // These codes mean the call cannot work here at all. `error` is left untouched, and the later
  // fsync does the flushing.
  if (errno != ENOSYS && errno != EINVAL && errno != ESPIPE &&
      errno != EOPNOTSUPP && errno != EPERM)
    error = last_error();
#else
  (void)handle, (void)offset, (void)length, (void)flags, (void)error;
#endif
}

}  // namespace

// Only starts writing the range's dirty pages and returns without waiting. Where sync_file_range
// is missing, this does nothing.
void File::start_writeback(std::uint64_t offset, std::uint64_t length,
                           std::error_code& error) {
#ifdef SYNC_FILE_RANGE_WRITE
  sync_range(handle_, offset, length, SYNC_FILE_RANGE_WRITE, error);
#else
  sync_range(handle_, offset, length, 0, error);
#endif
}

// Waits for writes under way, writes the range, then waits for them. This covers the data alone,
// not the file's metadata, for which sync() is still needed.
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

// The copy lands above the standard descriptors with close-on-exec, and it shares the original's
// file offset.
File File::duplicate(std::error_code& error) const {
  int fd =
      ::fcntl(static_cast<int>(handle_), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (fd < 0) error = last_error();
  return fd < 0 ? File() : File(fd);
}

// A second call finds kClosed and does nothing.
void File::close(std::error_code& error) {
  if (handle_ == kClosed) return;
  // The descriptor is gone whatever close() says; it is never retried.
  if (::close(static_cast<int>(std::exchange(handle_, kClosed))) != 0 &&
      errno != EINTR)
    error = last_error();
}

// Unlike Directory::id_of, stat() follows a symbolic link at the end and gives the id of its
// target.
FileId id_of(const Path& path, std::error_code& error) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    error = last_error();
    return {};
  }
  return {static_cast<std::uint64_t>(status.st_dev),
          static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace parse_logo_bin::platform
