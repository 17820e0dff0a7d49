// Open files: reading, writing, flushing and closing them, and what they
// are. Like every header of src/platform/, implemented once per system
// (src/platform/posix/, src/platform/windows/: a file of the same name);
// failures come back as a std::error_code holding the system's reason, and
// nothing here prints or throws. No other source file includes a system
// header.
#ifndef PARSE_LOGO_BIN_PLATFORM_FILES_H
#define PARSE_LOGO_BIN_PLATFORM_FILES_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace parse_logo_bin::platform {

using Path = std::filesystem::path;

// What tells two names of one file apart from names of two files.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool operator==(const FileId& other) const {
    return device == other.device && index == other.index;
  }
};

// A file's access list beyond its permission bits: a POSIX access list, or
// on Windows the list of its security descriptor. Each system defines it.
class AccessList;

// Who may do what with a file: its permission bits, its owner and group,
// and its access list.
struct Permissions {
  std::uint32_t mode = 0666;  // the bits of 07777; on Windows, 0444 when
                              // the file is read-only, else 0666
  std::int64_t owner = -1;    // -1 where the system has no owners
  std::int64_t group = -1;
  // None where the file has no list beyond its bits.
  std::shared_ptr<const AccessList> access_list;
};

class FileLock;
struct LockWait;
// Called on the thread that waits, once per wait, when the wait for a lock
// (a directory's, a file's) has lasted about a second; the wait then goes
// on until the lock is let go. None (nullptr): the wait is silent.
using LockWaitNotice = void (*)(const LockWait& wait);

// An open file, closed when its owner goes. It never sits on a standard
// descriptor (0, 1 or 2), whatever the process started with, so a message
// meant for a closed standard stream cannot reach it.
class File {
 public:
  enum class Access {
    kRead,            // an existing file, read only
    kReadWrite,       // an existing file, for reading and writing
    kWrite,           // an existing file, for writing, never emptied
    kCreateExclusive  // a new file, for reading and writing; fails if the
                      // name is taken, even by a symbolic link
  };

  // Opens `path`, never through a symbolic link at `path` itself: one there
  // fails the open with std::errc::too_many_symbolic_link_levels (the
  // caller follows links, see read_link()). Never waits for a peer,
  // whatever the file is (a FIFO, a device): the caller checks
  // is_regular_file() before it reads or writes. A file created is readable
  // and writable by its owner alone until set_permissions() says otherwise.
  // A lease that another program (a file server) holds on the file is
  // broken, and the open tried again by name until the lease is gone.
  // With Links::kNowhere, no directory in `path` may be a symbolic link
  // either (the same error): the directories are walked one at a time,
  // each opened without following a link, so that a name checked link by
  // link (see read_link()) cannot have one swapped in before the open.
  enum class Links { kNotAtTheEnd, kNowhere };
  static File open(const Path& path, Access access, std::error_code& error,
                   Links links = Links::kNotAtTheEnd);

  File() = default;
  File(File&& other) noexcept : handle_(other.handle_) {
    other.handle_ = kClosed;
  }
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      std::error_code ignored;
      close(ignored);
      handle_ = other.handle_;
      other.handle_ = kClosed;
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    std::error_code ignored;
    close(ignored);
  }

  bool is_regular_file(std::error_code& error) const;
  Permissions permissions(std::error_code& error) const;
  FileId id(std::error_code& error) const;
  std::uint64_t size(std::error_code& error) const;
  // How many names the file has: 0 once it was removed.
  std::uint64_t link_count(std::error_code& error) const;

  // Whether a user other than the one who runs the process and root could
  // have made a name of this file, opened under `name` (a name with no
  // symbolic link in it): it has more than one name, and it belongs to
  // another user, or `name` is in a directory where another user could
  // have put it (the rule below may_follow_link_of()). Never where there
  // are no owners.
  bool has_names_of_others(const Path& name, std::error_code& error) const;

  // Reads up to `size` bytes; fewer only at the end of the file.
  std::size_t read(void* buffer, std::size_t size, std::error_code& error);
  // Writes all `size` bytes.
  void write(const void* buffer, std::size_t size, std::error_code& error);
  void seek(std::uint64_t offset, std::error_code& error);
  void truncate(std::uint64_t size, std::error_code& error);

  // Asks the system to start writing the range to disk now, without waiting
  // for it, so that a later sync() has less left to do. Where the system has
  // no such call, nothing happens. An error is a failure of the file's
  // earlier writes to reach the disk.
  void start_writeback(std::uint64_t offset, std::uint64_t length,
                       std::error_code& error);
  // Waits until the range is written to disk (its data; sync() still has to
  // follow for the file's size). Where the system cannot, returns at once.
  // An error is a failure to write the file to disk, which the system may
  // report only once: a later sync() may not see it again.
  void wait_for_writeback(std::uint64_t offset, std::uint64_t length,
                          std::error_code& error);

  // Returns once the file's content and size are on the disk.
  void sync(std::error_code& error);

  // Gives this file, created readable by its owner alone, `permissions`:
  // when `give_owner`, first their owner and group, where the process may
  // (root may; others only a group they are in); then their bits and
  // access list. Never makes the file readable by more than `permissions`
  // allow, at any moment: where the group could not be given, the group's
  // bits and the access list are left out, and so is the set-group-ID bit;
  // where the owner could not, the set-user-ID and set-group-ID bits (as
  // `cp -p` does). A refusal of the system leaves the file as narrow as it
  // was, and is returned: the first failure to give what the process meant
  // to give (the owner and group where root runs it, the group where the
  // process is in it, the bits, the access list); none for what it may not
  // give (another user's owner, a group it is not in).
  [[nodiscard]] std::error_code set_permissions(const Permissions& permissions,
                                                bool give_owner);

  // Waits for an exclusive lock on this file, held while the returned
  // FileLock lives, even once this File is closed or renamed. Where the
  // file system cannot lock, goes on without it. The lock is the open
  // file's, not the process's: a file that the caller holds locked already
  // (under another name) would be waited for for ever, so the caller never
  // asks for it twice. `notice` (if any) is told of a long wait, with
  // `name` for the file.
  FileLock lock(const Path& name, LockWaitNotice notice) const;

  // Another handle of this open file, which outlives this one's close.
  File duplicate(std::error_code& error) const;

  // Closes the file; the error is the system's last word on its writes.
  void close(std::error_code& error);

 private:
  friend class Directory;
  static constexpr std::intptr_t kClosed = -1;
  explicit File(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kClosed;
};

// What `path` names, following symbolic links.
FileId id_of(const Path& path, std::error_code& error);

}  // namespace parse_logo_bin::platform

#endif  // PARSE_LOGO_BIN_PLATFORM_FILES_H
