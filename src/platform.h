// The one interface to the operating system. Every call into the system
// (files, flushes, renames, the directory lock, permission bits, the
// standard descriptors, clean-up on interrupts) goes through here; it is
// implemented once per system (platform_posix.cc), and no other source file
// includes a system header.
//
// Failures are reported through a std::error_code whose value is the
// system's reason; nothing here prints or throws.
#ifndef PARSE_LOGO_BIN_PLATFORM_H
#define PARSE_LOGO_BIN_PLATFORM_H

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

  bool is_open() const { return handle_ != kClosed; }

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
  // file system cannot lock, goes on without it. A file that this thread
  // holds locked already (under another name) is not waited for: that
  // lock stands for both, and an empty FileLock is returned. `name` is the
  // file's name for the notice of a long wait (set_lock_wait_notice()).
  FileLock lock(const Path& name = {}) const;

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

// An exclusive lock taken by File::lock(); the system drops it when its
// holder ends, however it ends.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  FileLock(FileLock&& other) noexcept : handle_(other.handle_) {
    other.handle_ = -1;
  }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  std::intptr_t handle_ = -1;
};

// The symbolic link at `path` itself, if there is one.
struct Link {
  bool exists = false;
  std::int64_t owner = -1;  // -1 where the system has no owners
  Path target;              // as written in the link
  // Whether a user other than the one who runs the process and root could
  // have put it under its name, by the rule below may_follow_link_of().
  // Never where there are no owners.
  bool placed_by_others = false;
};
Link read_link(const Path& path, std::error_code& error);

// Whether a symbolic link of `owner` may be followed: it belongs to the user
// who runs the process or to root, as the kernel's protected_symlinks
// requires in shared directories. Always true where there are no owners.
bool may_follow_link_of(std::int64_t owner);

// The rule for who could have put an entry (a link, a file's name) in a
// directory: a user other than the one who runs the process and root could,
// unless the directory belongs to that user or to root and no one else may
// write it (neither its group's write bit, which also caps every user and
// group of its access list, nor the others'); or it is sticky (only an
// entry's owner may rename or remove it there) and the entry has no other
// name (a hard link made by another user would).

// Whether an existing file of `owner` may be written with the bytes of a
// file of `image_owner`: it belongs to the user who runs the process, or
// when root runs it, to the image's owner; as the kernel's
// protected_regular requires in shared sticky directories, but anywhere.
// Always true where there are no owners.
bool may_write_file_of(std::int64_t owner, std::int64_t image_owner);

// Whether users who may not read a file of permissions `than` may read one
// of `permissions`: its owner (neither `than`'s owner, root nor the user who
// runs the process, who read it already), its bits for others, or for its
// group (another group, or another access list, which that bit caps). Never
// where there are no owners.
bool reads_more(const Permissions& permissions, const Permissions& than);

// The process's umask: the permission bits it wants new files without.
// Read without changing it, so that no other thread creates a file under
// another one meanwhile; where it cannot be read so, 077.
std::uint32_t file_creation_mask();

// What `path` names, following symbolic links.
FileId id_of(const Path& path, std::error_code& error);

class DirectoryHandle;

// A directory opened once, in which an operation does every step that
// follows its checks (creations, removals, renames, flushes) by names in
// it: a directory moved, or swapped for a symbolic link, after the open
// leads none of them elsewhere. Copies share it.
class Directory {
 public:
  // Opens `path` (empty: the working directory), walking its directories
  // one at a time without following a symbolic link (one there:
  // std::errc::too_many_symbolic_link_levels). One that cannot be read (a
  // drop box) is opened for its names alone (Linux: O_PATH). On Windows it
  // is held open unshared for deletion, so that it cannot be renamed or
  // removed while it is in use.
  static Directory open(const Path& path, std::error_code& error);

  // File::open() of `name`, a name in this directory.
  File open_file(const Path& name, File::Access access,
                 std::error_code& error) const;
  // What `name` itself is (a symbolic link there is not followed).
  FileId id_of(const Path& name, std::error_code& error) const;
  // Whether something stands at `name` that is neither a regular file nor
  // a symbolic link, seen without opening it.
  bool is_special(const Path& name) const;
  // Renames `from` onto `to`, replacing `to` in one step.
  void rename(const Path& from, const Path& to, std::error_code& error) const;
  // Removes the file (or symbolic link) `name`.
  void remove(const Path& name, std::error_code& error) const;
  // Whether a user other than the one who runs the process, root and
  // `trusted` could have put `file`, opened as `name` here, under that
  // name: by the rule below may_follow_link_of() for this directory,
  // `trusted` counted as the user who runs the process, and a file of
  // another user's as put there by that user; or as a name of others (see
  // File::has_names_of_others()); also where `name` no longer leads to it.
  // Never where there are no owners.
  bool placed_by_others(const Path& name, const File& file,
                        std::int64_t trusted, std::error_code& error) const;
  // For a regular file `name` of the user who runs the process, which that
  // user may not open: with one name and no permission bits at all (mode
  // 0000, a leftover shut even to its owner), gives its owner read and
  // write permission, so that it can be opened (kOpenable); any other file
  // is left as it is.
  enum class Shut {
    kNotOwn,     // not such a file
    kOpenable,   // given its owner's bits
    kMoreNames,  // more than one name: no temporary file of a run
    kShut,       // bits of its own (a run under way may have given them)
  };
  Shut let_owner_open(const Path& name) const;

  // Returns once the entries of this directory (names created, renamed or
  // removed) are on the disk, then flushes `file` too, a file the caller
  // holds open: a file system that has shut down may answer for a
  // directory with success, never for a file. A directory that cannot be
  // read (a drop box) is flushed with its whole file system (Linux:
  // syncfs() through `file` where it is on that file system, else sync()).
  // Does nothing where directories cannot be flushed (Windows).
  void sync(const File& file, std::error_code& error) const;

 private:
  friend File create_removed_on_interrupt(const Directory& directory,
                                          const Path& name, int& registration,
                                          std::error_code& error);
  std::shared_ptr<const DirectoryHandle> handle_;
};

// Whether a file with `target`'s permissions can be replaced by a rename:
// on Windows, not a read-only one.
bool can_replace(const Permissions& target);

// Whether the two names are spelled the same to this system's file names:
// exactly, or where names ignore case (Windows), but for case.
bool same_name(const Path& a, const Path& b);

// An exclusive lock on a directory, which the system drops when its holder
// ends, however it ends. Another process that asks for it waits until then.
// No file is left behind for it.
class DirectoryLock {
 public:
  // Waits for the lock on `directory`, then for the lock on `file` in it,
  // the file the operation replaces, under whatever inode its name leads
  // to once the lock is held. A run that cannot open the directory (no
  // read permission: a drop box) locks the file alone, so the file's lock
  // is what keeps it and a run that can apart. Where neither can be locked
  // (a missing file, a symbolic link, a file system that cannot lock), goes
  // on without it.
  DirectoryLock(const Path& directory, const Path& file);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  std::intptr_t handle_ = -1;
  std::intptr_t file_handle_ = -1;
};

// A wait for a lock that another process holds.
struct LockWait {
  Path file;         // the directory or file whose lock is waited for
  long holder = -1;  // the process that holds it, where the system tells
  std::string user;  // that process's user, by name (else by number)
};
// Called on the thread that waits, once per wait, when the wait for a lock
// (a directory's, a file's) has lasted about a second; the wait then goes
// on until the lock is let go.
using LockWaitNotice = void (*)(const LockWait& wait);
// Sets the notice of this thread's waits for a lock, and returns the one
// before. None (nullptr) by default: a wait is then silent, as the
// library's operations are.
LockWaitNotice set_lock_wait_notice(LockWaitNotice notice);

// Readies a command's process, at its start. The standard streams: any of
// them that the process started without is opened onto the null device, so
// that the files the process opens never take their places; where the C
// library translates line ends (Windows), standard output and error are put
// in binary mode, so that "\r\n" is written as it is. The signals that
// would end the process in the middle of its work for a write alone are
// ignored, so that the write fails and the command reports what it did:
// SIGPIPE (standard output read by a program that has ended) and SIGXFSZ
// (a file size limit). A library leaves all of that to its host program.
void prepare_command();

// Puts standard output and error in binary mode where that means anything;
// the exiting functions call it before they print.
void use_binary_standard_output();

// Clean-up of temporary files when the process is interrupted (SIGINT,
// SIGTERM, SIGHUP; Ctrl+C, Ctrl+Break and closing the console on Windows).
// Off until a program turns it on, once, at its start, before any operation
// (the commands do): the library alone installs no handler, changes no
// signal mask and leaves the process as its host set it. Once on, every
// file registered, from any thread, is removed on an interrupt, which then
// goes on to what the program had installed before: by default, the end of
// the process. On POSIX, a handler of the program's own gets the signal as
// it came, with the sender's siginfo_t and context (SA_SIGINFO), under its
// own sa_mask; the interrupt signals stay blocked meanwhile, so that a
// second interrupt waits until the first one is handled. An interrupt the
// process ignored when it was turned on stays ignored.
void turn_on_removal_on_interrupt();

// The steps in which a temporary file and its registration for removal on
// an interrupt change together: its registration and its creation, its
// rename and forgetting it, its removal and forgetting it. Each call is one
// step for the clean-up, which never runs in the middle of one: an
// interrupt handled on another thread (on Windows, the console's own
// thread) waits until every step under way is over, and on the thread in a
// step, an interrupt is handled once the step is over (POSIX: the interrupt
// signals are blocked for the step while the clean-up is on; nothing is
// blocked while it is off). So whenever the file is on disk under its name,
// the name is registered, and an interrupt removes it. Once the clean-up of
// an interrupt has begun, a thread that comes to a step waits there: until
// the interrupt went on to a handler of the program that returned (POSIX);
// for good where the interrupt ends the process, and on Windows, which
// cannot tell.

// Registers `name` in `directory` and creates it, as
// directory.open_file(name, kCreateExclusive) does, in one step.
// `registration` is for the calls below: -1 when the creation failed
// (nothing stays registered then) or too many files are registered at once
// (the file then goes without clean-up on an interrupt). The clean-up
// removes the name in that directory, wherever it is by then.
File create_removed_on_interrupt(const Directory& directory, const Path& name,
                                 int& registration, std::error_code& error);
// directory.rename(), and once `from` is renamed, forgets `registration`
// (sets it to -1), in one step.
void rename_replacing(const Directory& directory, const Path& from,
                      const Path& to, int& registration,
                      std::error_code& error);
// directory.remove(), and once `name` is gone (removed, or missing),
// forgets `registration` (sets it to -1), in one step.
void remove_file(const Directory& directory, const Path& name,
                 int& registration, std::error_code& error);
// Forgets `registration` (-1: none) at once: the file stays on disk
// whatever comes, and is no longer removed on an interrupt.
void forget_on_interrupt(int registration);

}  // namespace parse_logo_bin::platform

#endif  // PARSE_LOGO_BIN_PLATFORM_H
