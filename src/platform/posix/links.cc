// Symbolic links on POSIX, read where they are held open.
#include "platform/links.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/directory.h"
#include "platform/posix/common.h"

namespace parse_logo_bin::platform {

bool may_follow_link_of(std::int64_t owner) {
  return owner == 0 || owner == static_cast<std::int64_t>(::geteuid());
}

namespace {

// Reads the target of a link of `size` bytes with `read_target`, a
// readlink() of some kind; false if it changed size meanwhile.
template <typename ReadTarget>
bool read_target_of(off_t size, ReadTarget read_target, std::string& target,
                    std::error_code& error) {
  target.resize(static_cast<std::size_t>(size) + 1);
  ssize_t read = read_target(target.data(), target.size());
  if (read < 0) {
    error = last_error();
    return false;
  }
  if (static_cast<std::size_t>(read) >= target.size()) {
    error = std::make_error_code(std::errc::resource_unavailable_try_again);
    return false;
  }
  target.resize(static_cast<std::size_t>(read));
  return true;
}

}  // namespace

bool File::has_names_of_others(const Path& name, std::error_code& error) const {
  struct stat status;
  if (!stat_of(handle_, &status, error)) return true;
  if (status.st_nlink <= 1) return false;
  if (!may_follow_link_of(static_cast<std::int64_t>(status.st_uid)))
    return true;
  // The directory that holds the name, and the name still this file in it:
  // else it cannot tell, and says so.
  struct stat directory_status, named;
#ifdef O_PATH
  int directory = open_directory_without_links(name);
  bool known = directory >= 0 && ::fstat(directory, &directory_status) == 0 &&
               ::fstatat(directory, name.filename().c_str(), &named,
                         AT_SYMLINK_NOFOLLOW) == 0;
  if (directory >= 0) ::close(directory);
#else
  bool known = ::stat(name.has_parent_path() ? name.parent_path().c_str() : ".",
                      &directory_status) == 0 &&
               ::lstat(name.c_str(), &named) == 0;
#endif
  if (!known || named.st_dev != status.st_dev || named.st_ino != status.st_ino)
    return true;
  return placed_by_others(directory_status, status);
}

bool Directory::placed_by_others(const Path& name, const File& file,
                                 std::int64_t trusted,
                                 std::error_code& error) const {
  const int fd = descriptor_of(handle_);
  struct stat held, named, directory;
  if (!stat_of(file.handle_, &held, error)) return true;
  if (::fstatat(fd, ".", &directory, 0) != 0 ||
      ::fstatat(fd, name.filename().c_str(), &named, AT_SYMLINK_NOFOLLOW) !=
          0) {
    error = last_error();
    return true;
  }
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) return true;
  const bool of_others = !may_follow_link_of(held.st_uid);
  // A name that another user made elsewhere, as has_names_of_others().
  if (held.st_nlink > 1 &&
      (of_others || platform::placed_by_others(directory, held)))
    return true;
  // Another user's file, put there by that user where others may add
  // names (a sticky directory).
  const bool trusted_owner =
      !of_others || static_cast<std::int64_t>(held.st_uid) == trusted;
  if (!trusted_owner && (directory.st_mode & 022) != 0) return true;
  if (static_cast<std::int64_t>(directory.st_uid) == trusted &&
      (directory.st_mode & 022) == 0)
    return false;
  return platform::placed_by_others(directory, held);
}

Link read_link(const Path& path, std::error_code& error) {
  Link link;
  struct stat status;
  std::string target;
  struct stat directory_status;
#ifdef O_PATH
  // The link itself, held open in the directory held open: its owner, its
  // target and the directory it is in are read together, whatever is
  // renamed over their names meanwhile.
  int directory = open_directory_without_links(path);
  int fd = directory < 0 ? -1
                         : ::openat(directory, path.filename().c_str(),
                                    O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) error = last_error();
    if (directory >= 0) ::close(directory);
    return link;
  }
  bool is_link = ::fstat(fd, &status) == 0 && S_ISLNK(status.st_mode) &&
                 read_target_of(
                     status.st_size,
                     [fd](char* buffer, std::size_t size) {
                       return ::readlinkat(fd, "", buffer, size);
                     },
                     target, error);
  bool directory_known = ::fstat(directory, &directory_status) == 0;
  ::close(fd);
  ::close(directory);
#else
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno != ENOENT) error = last_error();
    return link;
  }
  bool is_link = S_ISLNK(status.st_mode) &&
                 read_target_of(
                     status.st_size,
                     [&path](char* buffer, std::size_t size) {
                       return ::readlink(path.c_str(), buffer, size);
                     },
                     target, error);
  bool directory_known =
      ::stat(path.has_parent_path() ? path.parent_path().c_str() : ".",
             &directory_status) == 0;
#endif
  if (is_link) {
    link.is_link = true;
    link.owner = static_cast<std::int64_t>(status.st_uid);
    link.target = target;
    link.placed_by_others =
        !directory_known || placed_by_others(directory_status, status);
  }
  return link;
}

}  // namespace parse_logo_bin::platform
