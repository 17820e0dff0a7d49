// Directories on POSIX: held open by a descriptor, every name relative to it.
#include "platform/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/posix/common.h"

namespace parse_logo_bin::platform {

Directory Directory::open(const Path& path, std::error_code& error) {
  error.clear();
  Directory directory;
#ifdef O_PATH
  int walked = walk_without_links(path);
  if (walked < 0) {
    error = last_error();
    return directory;
  }
  // The same directory again, for reading where that is allowed: only a
  // directory opened so can be flushed.
  int readable = off_standard_descriptors(
      ::openat(walked, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable >= 0) {
    ::close(walked);
    walked = readable;
  }
  directory.handle_ =
      std::make_shared<const DirectoryHandle>(walked, readable >= 0);
#else
  int fd = off_standard_descriptors(
      ::open(path.empty() ? "." : path.c_str(),
             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd < 0) {
    error = last_error();
    return directory;
  }
  directory.handle_ = std::make_shared<const DirectoryHandle>(fd, true);
#endif
  return directory;
}

File Directory::open_file(const Path& name, File::Access access,
                          std::error_code& error) const {
  int flags = O_NOFOLLOW;
  switch (access) {
    case File::Access::kRead:
      flags |= O_RDONLY;
      break;
    case File::Access::kReadWrite:
      flags |= O_RDWR;
      break;
    case File::Access::kWrite:
      flags |= O_WRONLY;
      break;
    case File::Access::kCreateExclusive:
      flags |= O_RDWR | O_CREAT | O_EXCL;
      break;
  }
  error.clear();
  int fd = open_descriptor(name, flags, error, 0600, descriptor_of(handle_));
  return fd < 0 ? File() : File(fd);
}

FileId Directory::id_of(const Path& name, std::error_code& error) const {
  struct stat status;
  if (::fstatat(descriptor_of(handle_), name.c_str(), &status,
                AT_SYMLINK_NOFOLLOW) != 0) {
    error = last_error();
    return {};
  }
  return {static_cast<std::uint64_t>(status.st_dev),
          static_cast<std::uint64_t>(status.st_ino)};
}

bool Directory::is_special(const Path& name) const {
  struct stat status;
  return ::fstatat(descriptor_of(handle_), name.c_str(), &status,
                   AT_SYMLINK_NOFOLLOW) == 0 &&
         !S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode);
}

void Directory::rename(const Path& from, const Path& to,
                       std::error_code& error) const {
  const int fd = descriptor_of(handle_);
  if (::renameat(fd, from.c_str(), fd, to.c_str()) != 0) error = last_error();
}

void Directory::remove(const Path& name, std::error_code& error) const {
  if (::unlinkat(descriptor_of(handle_), name.c_str(), 0) != 0)
    error = last_error();
}

Directory::Shut Directory::let_owner_open(const Path& name) const {
  const int fd = descriptor_of(handle_);
  struct stat status;
#ifdef O_PATH
  // Held, so that the file changed is the file checked, whatever is renamed
  // over its name meanwhile.
  const int held = off_standard_descriptors(
      ::openat(fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (held < 0) return Shut::kNotOwn;
  const bool known = ::fstat(held, &status) == 0;
  const std::string changed = "/proc/self/fd/" + std::to_string(held);
#else
  const bool known =
      ::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
#endif
  Shut shut = Shut::kNotOwn;
  if (known && S_ISREG(status.st_mode) && status.st_uid == ::geteuid()) {
    if (status.st_nlink > 1) {
      shut = Shut::kMoreNames;
    } else if ((status.st_mode & 07777) != 0) {
      shut = Shut::kShut;
    } else {
#ifdef O_PATH
      const bool given = ::chmod(changed.c_str(), 0600) == 0;
#else
      // Never through a link put there meanwhile.
      const bool given =
          ::fchmodat(fd, name.c_str(), 0600, AT_SYMLINK_NOFOLLOW) == 0;
#endif
      shut = given ? Shut::kOpenable : Shut::kShut;
    }
  }
#ifdef O_PATH
  ::close(held);
#endif
  return shut;
}

void Directory::sync_with(const File& file, std::error_code& error) const {
  const int fd = static_cast<int>(file.handle_);
  if (handle_ && handle_->readable) {
    if (::fsync(handle_->fd) != 0) {
      error = last_error();
      return;
    }
  } else if (handle_) {
    // A directory opened for its names alone cannot be flushed: its file
    // system is, entries and all.
#ifdef __linux__
    struct stat directory, held;
    if (::fstat(handle_->fd, &directory) == 0 && ::fstat(fd, &held) == 0 &&
        directory.st_dev == held.st_dev) {
      if (::syncfs(fd) != 0) {
        error = last_error();
        return;
      }
    } else {
      ::sync();
    }
#else
    ::sync();
#endif
  }
  // The file too, whether the directory could be flushed or not: a file
  // system that has shut down (XFS) may answer a directory's flush with
  // success, never a file's.
  if (::fsync(fd) != 0) error = last_error();
}

bool same_name(const Path& a, const Path& b) { return a == b; }

}  // namespace parse_logo_bin::platform
