// The platform layer on POSIX systems (Linux first): file descriptors,
// fsync, flock and signals.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#ifdef PARSE_LOGO_BIN_HAVE_ACL
#include <acl/libacl.h>
#include <sys/acl.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// How long the kernel lets a lease holder take to give its lease up
// (/proc/sys/fs/lease-break-time), and some more.
long lease_break_seconds() {
  long seconds = 45;  // the kernel's default
  int fd = ::open("/proc/sys/fs/lease-break-time", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char text[32] = {};
    if (::read(fd, text, sizeof text - 1) > 0) seconds = std::atol(text);
    ::close(fd);
  }
  return seconds + 5;
}

// Opens `path` without ever waiting: O_NONBLOCK, so that a FIFO or a
// device does not wait for a peer. A lease that another program (Samba,
// nfsd) holds makes such an open fail, and starts breaking the lease: the
// open is tried again, by name, until the lease is gone, which the kernel
// ensures within its lease-break time. Retried by name, never waited for
// in a blocking open: a FIFO renamed over the name meanwhile would hold
// the open for good, and the file opened must be the one under the name
// when the run goes on.
int open_descriptor(const Path& path, int flags, std::error_code& error,
                    mode_t mode = 0600, int directory = AT_FDCWD) {
  int fd;
  // A holder that takes its lease again each time it is broken could hold
  // the run for good: past the lease-break time, the open fails.
  constexpr long kPauseMilliseconds = 10;
  long pauses_left = lease_break_seconds() * 1000 / kPauseMilliseconds;
  for (;;) {
    fd = directory == AT_FDCWD
             ? ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode)
             : ::openat(directory, path.c_str(), flags | O_NONBLOCK | O_CLOEXEC,
                        mode);
    if (fd >= 0 || (errno != EINTR && errno != EWOULDBLOCK)) break;
    if (errno == EWOULDBLOCK) {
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

}  // namespace

class DirectoryHandle {
 public:
  DirectoryHandle(int fd, bool readable) : fd(fd), readable(readable) {}
  ~DirectoryHandle() { ::close(fd); }
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;

  const int fd;
  const bool readable;  // else opened for its names alone (O_PATH)
};

namespace {

#ifdef O_PATH
// The directory `path`, opened for its names alone (O_PATH) by walking its
// directories one at a time without following a symbolic link (one there:
// ELOOP); -1 with errno set on a failure.
int walk_without_links(const Path& path) {
  constexpr int kWalk = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int walked =
      off_standard_descriptors(::open(path.is_absolute() ? "/" : ".", kWalk));
  for (const Path& part : path.relative_path()) {
    if (walked < 0) break;
    if (part.empty() || part == ".") continue;
    int next = off_standard_descriptors(::openat(walked, part.c_str(), kWalk));
    int saved = errno;
    struct stat status;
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

// The directory that holds `path`, walked as above.
int open_directory_without_links(const Path& path) {
  return walk_without_links(path.parent_path());
}
#endif

}  // namespace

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

namespace {

// Every call of a Directory needs one open.
int descriptor_of(const std::shared_ptr<const DirectoryHandle>& handle) {
  return handle ? handle->fd : AT_FDCWD;
}

}  // namespace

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

void Directory::sync(const File& file, std::error_code& error) const {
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

File File::open(const Path& path, Access access, std::error_code& error,
                Links links) {
  error.clear();
  if (links == Links::kNotAtTheEnd || !path.has_parent_path())
    return Directory().open_file(path, access, error);
  Directory directory = Directory::open(path.parent_path(), error);
  if (error) return File();
  return directory.open_file(path.filename(), access, error);
}

bool File::is_regular_file(std::error_code& error) const {
  struct stat status;
  return stat_of(handle_, &status, error) && S_ISREG(status.st_mode);
}

#ifdef PARSE_LOGO_BIN_HAVE_ACL
class AccessList {
 public:
  explicit AccessList(acl_t acl) : acl_(acl) {}
  ~AccessList() { ::acl_free(acl_); }
  AccessList(const AccessList&) = delete;
  AccessList& operator=(const AccessList&) = delete;
  acl_t get() const { return acl_; }

 private:
  acl_t acl_;
};
#else
class AccessList {};
#endif

Permissions File::permissions(std::error_code& error) const {
  struct stat status;
  if (!stat_of(handle_, &status, error)) return {};
  Permissions permissions;
  permissions.mode = static_cast<std::uint32_t>(status.st_mode & 07777);
  permissions.owner = static_cast<std::int64_t>(status.st_uid);
  permissions.group = static_cast<std::int64_t>(status.st_gid);
#ifdef PARSE_LOGO_BIN_HAVE_ACL
  // A list that says no more than the bits (or none, where the file
  // system keeps none) is left out.
  if (acl_t acl = ::acl_get_fd(static_cast<int>(handle_))) {
    if (::acl_equiv_mode(acl, nullptr) == 0) {
      ::acl_free(acl);
    } else {
      permissions.access_list = std::make_shared<const AccessList>(acl);
    }
  }
#endif
  return permissions;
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

std::uint64_t File::link_count(std::error_code& error) const {
  struct stat status;
  if (!stat_of(handle_, &status, error)) return 0;
  return static_cast<std::uint64_t>(status.st_nlink);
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

#ifdef PARSE_LOGO_BIN_HAVE_ACL
namespace {

// Gives the file `fd`, which may have taken an access list from its
// directory's default one when it was created, no list beyond `mode`;
// false if it still has one.
bool drop_inherited_access_list(int fd, mode_t mode) {
  acl_t acl = ::acl_get_fd(fd);
  if (!acl) return true;  // no lists here
  bool extended = ::acl_equiv_mode(acl, nullptr) != 0;
  ::acl_free(acl);
  if (!extended) return true;
  acl_t plain = ::acl_from_mode(mode);
  if (!plain) return false;
  bool dropped = ::acl_set_fd(fd, plain) == 0;
  ::acl_free(plain);
  return dropped;
}

// A copy of `list` whose entries that stand for the bits (the owner's, the
// mask or else the group's, the others') hold `mode`'s: what setting
// `list` then the bits would leave, in one step, never wider meanwhile.
acl_t narrowed_to(acl_t list, mode_t mode) {
  acl_t copy = ::acl_dup(list);
  if (!copy) return nullptr;
  const bool has_mask = ::acl_equiv_mode(copy, nullptr) != 0;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(copy, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (::acl_get_tag_type(entry, &tag) != 0) continue;
    mode_t bits;
    if (tag == ACL_USER_OBJ) {
      bits = mode >> 6;
    } else if (tag == ACL_MASK || (tag == ACL_GROUP_OBJ && !has_mask)) {
      bits = mode >> 3;
    } else if (tag == ACL_OTHER) {
      bits = mode;
    } else {
      continue;
    }
    acl_permset_t permissions;
    if (::acl_get_permset(entry, &permissions) != 0) continue;
    ::acl_clear_perms(permissions);
    if (bits & 4) ::acl_add_perm(permissions, ACL_READ);
    if (bits & 2) ::acl_add_perm(permissions, ACL_WRITE);
    if (bits & 1) ::acl_add_perm(permissions, ACL_EXECUTE);
    ::acl_set_permset(entry, permissions);
  }
  return copy;
}

}  // namespace
#endif

namespace {

// Whether the process is in `group`, and so may give a file of its own to it.
bool in_group(gid_t group) {
  if (::getegid() == group) return true;
  gid_t groups[NGROUPS_MAX];
  int count = ::getgroups(NGROUPS_MAX, groups);
  for (int i = 0; i < count; ++i) {
    if (groups[i] == group) return true;
  }
  return false;
}

}  // namespace

std::error_code File::set_permissions(const Permissions& permissions,
                                      bool give_owner) {
  const int fd = static_cast<int>(handle_);
  struct stat status;
  std::error_code lost;
  if (!stat_of(handle_, &status, lost)) return lost;
  const auto owner = static_cast<uid_t>(permissions.owner);
  const auto group = static_cast<gid_t>(permissions.group);
  if (give_owner && permissions.owner >= 0 &&
      (status.st_uid != owner || status.st_gid != group)) {
    // Not root: the group alone, where the process is in it. Neither: the
    // file stays the process's, and the group's bits go below.
    if (::fchown(fd, owner, group) != 0) {
      if (::geteuid() == 0) lost = last_error();
      if (::fchown(fd, static_cast<uid_t>(-1), group) != 0 && !lost &&
          in_group(group))
        lost = last_error();
    }
    if (!stat_of(handle_, &status, lost)) return lost;
  }
  // The group's bits are for the file's group: where that is not the one
  // they were meant for, they go, and so does the access list. As `cp -p`
  // does: the set-user-ID bit only for the owner it was meant for, the
  // set-group-ID bit only with both owner and group.
  mode_t mode = static_cast<mode_t>(permissions.mode & 07777);
  const bool owner_given = permissions.owner < 0 || status.st_uid == owner;
  const bool group_given = permissions.group < 0 || status.st_gid == group;
  if (!owner_given) mode &= ~static_cast<mode_t>(S_ISUID);
  if (!owner_given || !group_given) mode &= ~static_cast<mode_t>(S_ISGID);
  if (!group_given) mode &= ~static_cast<mode_t>(070);
#ifdef PARSE_LOGO_BIN_HAVE_ACL
  if (group_given && permissions.access_list) {
    acl_t list = narrowed_to(permissions.access_list->get(), mode);
    const bool set = list && ::acl_set_fd(fd, list) == 0;
    if (list) ::acl_free(list);
    if (!set) {
      // A file system without access lists: the bits, less the group's,
      // which stand for the list's mask and would grant the file's group
      // what the list gave to named users.
      if (!lost) lost = last_error();
      mode &= ~static_cast<mode_t>(070);
    }
  } else if (!drop_inherited_access_list(fd, mode)) {
    // Its mask then shuts out those that the directory's list let in.
    if (!lost) lost = last_error();
    mode &= ~static_cast<mode_t>(070);
  }
#endif
  // After the list, which sets the bits it holds; the special bits too. A
  // refusal leaves the file as narrow as it was.
  if (::fchmod(fd, mode) != 0 && !lost) lost = last_error();
  return lost;
}

namespace {

thread_local LockWaitNotice lock_wait_notice = nullptr;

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
// lock (ENOLCK, EOPNOTSUPP): the run then goes on unlocked. With a notice
// set in this thread, a wait that lasts about a second is said, once for
// as long as `said` lives.
bool wait_for_lock(int fd, const Path& name, bool& said) {
  if (lock_wait_notice && !said) {
    // Tried every 10 ms for a second, before it is said.
    constexpr long kPauseMilliseconds = 10;
    for (int tries = 0; tries < 1000 / kPauseMilliseconds; ++tries) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno != EWOULDBLOCK && errno != EINTR) return false;
      const struct timespec pause = {0, kPauseMilliseconds * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
    said = true;
    lock_wait_notice(wait_for(fd, name));
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The files this process holds locked through File::lock(), each with the
// thread that holds it and the descriptor that holds the lock: a thread
// that locks one of them again, under another name, is not made to wait
// for itself. Never destroyed, as a lock may go while the process exits.
struct LockedFile {
  std::thread::id thread;
  FileId id;
  int held;
};
struct LockedFiles {
  std::mutex mutex;
  std::vector<LockedFile> files;
};
LockedFiles& locked_files = *new LockedFiles;

}  // namespace

LockWaitNotice set_lock_wait_notice(LockWaitNotice notice) {
  return std::exchange(lock_wait_notice, notice);
}

FileLock File::lock(const Path& name) const {
  std::error_code error;
  const FileId file = id(error);
  if (error) return FileLock();
  {
    std::lock_guard<std::mutex> guard(locked_files.mutex);
    for (const LockedFile& locked : locked_files.files) {
      if (locked.thread == std::this_thread::get_id() && locked.id == file)
        return FileLock();
    }
  }
  int held = off_standard_descriptors(
      ::fcntl(static_cast<int>(handle_), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (held < 0) return FileLock();
  bool said = false;
  if (!wait_for_lock(held, name, said)) {  // a file system that cannot lock
    ::close(held);
    return FileLock();
  }
  std::lock_guard<std::mutex> guard(locked_files.mutex);
  locked_files.files.push_back({std::this_thread::get_id(), file, held});
  return FileLock(held);
}

namespace {

// Lets go of the lock that `held` holds, if any.
void unlock(std::intptr_t held) {
  if (held < 0) return;
  {
    std::lock_guard<std::mutex> guard(locked_files.mutex);
    auto& files = locked_files.files;
    for (auto it = files.begin(); it != files.end(); ++it) {
      if (it->held == held) {
        files.erase(it);
        break;
      }
    }
  }
  ::close(static_cast<int>(held));  // drops the lock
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

File File::duplicate(std::error_code& error) const {
  int fd =
      ::fcntl(static_cast<int>(handle_), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (fd < 0) error = last_error();
  return fd < 0 ? File() : File(fd);
}

void File::close(std::error_code& error) {
  if (handle_ == kClosed) return;
  // The descriptor is gone whatever close() says; it is never retried.
  if (::close(static_cast<int>(std::exchange(handle_, kClosed))) != 0 &&
      errno != EINTR)
    error = last_error();
}

bool may_follow_link_of(std::int64_t owner) {
  return owner == 0 || owner == static_cast<std::int64_t>(::geteuid());
}

namespace {

// Whether a user other than the one who runs the process and root could
// have put `entry` in `directory` (the rule in platform.h).
bool placed_by_others(const struct stat& directory, const struct stat& entry) {
  if (!may_follow_link_of(static_cast<std::int64_t>(directory.st_uid)))
    return true;
  if ((directory.st_mode & 022) == 0) return false;
  return (directory.st_mode & S_ISVTX) == 0 || entry.st_nlink > 1;
}

}  // namespace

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

bool may_write_file_of(std::int64_t owner, std::int64_t image_owner) {
  const auto self = static_cast<std::int64_t>(::geteuid());
  return owner == self || (self == 0 && owner == image_owner);
}

bool reads_more(const Permissions& permissions, const Permissions& than) {
  if (!than.access_list && (than.mode & S_IROTH)) return false;  // anyone
  if (permissions.owner != than.owner && !may_follow_link_of(permissions.owner))
    return true;
  if (permissions.mode & S_IROTH) return true;
  if ((permissions.mode & S_IRGRP) == 0) return false;
  if ((than.mode & S_IRGRP) == 0 || permissions.group != than.group)
    return true;
  if (!permissions.access_list) return false;
#ifdef PARSE_LOGO_BIN_HAVE_ACL
  return !than.access_list || ::acl_cmp(permissions.access_list->get(),
                                        than.access_list->get()) != 0;
#else
  return true;
#endif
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
    link.exists = true;
    link.owner = static_cast<std::int64_t>(status.st_uid);
    link.target = target;
    link.placed_by_others =
        !directory_known || placed_by_others(directory_status, status);
  }
  return link;
}

std::uint32_t file_creation_mask() {
  // Linux shows it in /proc/self/status ("Umask:\t0022").
  std::uint32_t mask = 077;
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return mask;
  char text[4096];
  ssize_t size = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (size <= 0) return mask;
  text[size] = '\0';
  if (const char* line = std::strstr(text, "\nUmask:"))
    mask =
        static_cast<std::uint32_t>(std::strtoul(line + 7, nullptr, 8)) & 0777;
  return mask;
}

FileId id_of(const Path& path, std::error_code& error) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    error = last_error();
    return {};
  }
  return {static_cast<std::uint64_t>(status.st_dev),
          static_cast<std::uint64_t>(status.st_ino)};
}

namespace {

int open_directory(const Path& directory, std::error_code& error) {
  return open_descriptor(directory.empty() ? Path(".") : directory,
                         O_RDONLY | O_DIRECTORY, error);
}

// Locks the file that `path` names, once the lock is held: a holder before
// may have replaced it under that name.
int lock_file_by_name(const Path& path, bool& said) {
  for (;;) {
    // Only a regular file: a device is never opened, even to be locked.
    struct stat named;
    if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode))
      return -1;
    std::error_code error;
    int fd = open_descriptor(path, O_RDONLY | O_NOFOLLOW, error);
    if (fd < 0) return -1;
    struct stat held;
    if (!wait_for_lock(fd, path, said) || ::fstat(fd, &held) != 0) return fd;
    if (::lstat(path.c_str(), &named) != 0 ||
        (held.st_dev == named.st_dev && held.st_ino == named.st_ino))
      return fd;
    ::close(fd);
  }
}

}  // namespace

bool same_name(const Path& a, const Path& b) { return a == b; }

// A rename replaces any file here, read-only or not, in a directory that
// may be written.
bool can_replace(const Permissions&) { return true; }

DirectoryLock::DirectoryLock(const Path& directory, const Path& file) {
  std::error_code error;
  int fd = open_directory(directory, error);
  bool said = false;  // once for both
  if (fd >= 0) wait_for_lock(fd, directory, said);
  handle_ = fd;
  file_handle_ = lock_file_by_name(file, said);
}

DirectoryLock::~DirectoryLock() {
  // Closed, the descriptors drop their locks.
  if (file_handle_ >= 0) ::close(static_cast<int>(file_handle_));
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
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
// Set before the handler is installed: from then on, the steps block the
// interrupt signals and count themselves.
std::atomic<bool> removal_on{false};
// Written once, before the handler is installed.
struct sigaction previous_actions[kInterruptSignalCount];

sigset_t interrupt_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal_number : kInterruptSignals)
    sigaddset(&signals, signal_number);
  return signals;
}

// What a handler and a thread waiting for one do between two looks.
void nap() {
  const struct timespec pause = {0, 1000 * 1000};
  ::nanosleep(&pause, nullptr);
}

// A step of PendingFiles, while the clean-up is on: the interrupt signals
// are blocked in this thread, so that its handler never waits here for the
// step it interrupted; one that comes meanwhile is handled at the end.
class Step {
 public:
  Step() : on_(removal_on.load()) {
    if (!on_) return;
    const sigset_t signals = interrupt_signals();
    ::pthread_sigmask(SIG_BLOCK, &signals, &saved_mask_);
    pending_files.begin_step(nap);
  }
  ~Step() {
    if (!on_) return;
    pending_files.end_step();
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

 private:
  const bool on_;
  sigset_t saved_mask_;
};

const struct sigaction& previous_action_of(int signal_number) {
  std::size_t i = 0;
  while (kInterruptSignals[i] != signal_number) ++i;
  return previous_actions[i];
}

// Whether an interrupt that the handler of the program left pending (it
// raised it again, or one came while it ran) takes the default action, and
// so ends the process, once this handler returns.
bool pending_interrupt_ends_the_process() {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  for (int signal_number : kInterruptSignals) {
    struct sigaction now;
    if (sigismember(&pending, signal_number) == 1 &&
        ::sigaction(signal_number, nullptr, &now) == 0 &&
        now.sa_handler == SIG_DFL)
      return true;
  }
  return false;
}

// Removes the pending files, then lets the signal do what it would have
// done without this handler: the default action (the end of the process),
// or the program's own handler, called with what the signal came with, so
// that it sees who sent it.
void remove_pending_files_on_signal(int signal_number, siginfo_t* info,
                                    void* context) {
  const int saved_errno = errno;
  pending_files.remove_all(nap, [](std::intptr_t directory, const char* name) {
    ::unlinkat(static_cast<int>(directory), name, 0);
  });
  const struct sigaction& previous = previous_action_of(signal_number);
  if (previous.sa_handler == SIG_DFL) {
    pending_files.ending();
    ::sigaction(signal_number, &previous, nullptr);
    ::raise(signal_number);  // delivered once this handler returns
  } else {
    if (previous.sa_flags & SA_RESETHAND) {  // as the system would have
      struct sigaction reset {};
      reset.sa_handler = SIG_DFL;
      sigemptyset(&reset.sa_mask);
      ::sigaction(signal_number, &reset, nullptr);
    }
    if (previous.sa_flags & SA_SIGINFO) {
      previous.sa_sigaction(signal_number, info, context);
    } else {
      previous.sa_handler(signal_number);
    }
    if (pending_interrupt_ends_the_process()) {
      pending_files.ending();
    } else {
      pending_files.passed_on();
    }
  }
  errno = saved_errno;
}

}  // namespace

void turn_on_removal_on_interrupt() {
  static std::once_flag once;
  std::call_once(once, [] {
    removal_on.store(true);
    for (std::size_t i = 0; i < kInterruptSignalCount; ++i) {
      struct sigaction& previous = previous_actions[i];
      ::sigaction(kInterruptSignals[i], nullptr, &previous);
      // A signal the caller ignores (nohup, say) stays ignored.
      if (previous.sa_handler == SIG_IGN) continue;
      struct sigaction action {};
      action.sa_sigaction = remove_pending_files_on_signal;
      // No interrupt is handled in the middle of another's clean-up; the
      // signals the program's handler blocks are blocked for it too, and
      // its handler runs on the stack it asked for, and restarts the calls
      // it interrupted if it asked for that. SA_NODEFER cannot be honoured:
      // the interrupt signals stay blocked until this handler returns.
      action.sa_mask = interrupt_signals();
      action.sa_flags = SA_SIGINFO | SA_RESTART;
      if (previous.sa_handler != SIG_DFL) {
        for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
          if (sigismember(&previous.sa_mask, signal_number) == 1)
            sigaddset(&action.sa_mask, signal_number);
        }
        action.sa_flags =
            SA_SIGINFO | (previous.sa_flags & (SA_RESTART | SA_ONSTACK));
      }
      ::sigaction(kInterruptSignals[i], &action, nullptr);
    }
  });
}

File create_removed_on_interrupt(const Directory& directory, const Path& name,
                                 int& registration, std::error_code& error) {
  PendingFiles::Name pending(descriptor_of(directory.handle_), name);
  return create_in_step<Step>(pending_files, pending, directory, name,
                              registration, error);
}

void rename_replacing(const Directory& directory, const Path& from,
                      const Path& to, int& registration,
                      std::error_code& error) {
  rename_in_step<Step>(pending_files, directory, from, to, registration, error);
}

void remove_file(const Directory& directory, const Path& name,
                 int& registration, std::error_code& error) {
  remove_in_step<Step>(pending_files, directory, name, registration, error);
}

void forget_on_interrupt(int registration) {
  PendingFiles::Name freed;
  pending_files.forget(registration, freed);
}

}  // namespace parse_logo_bin::platform
