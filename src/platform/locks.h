// Locks that keep two runs on one directory or file apart, and the notice
// of a long wait for one.
#ifndef PARSE_LOGO_BIN_PLATFORM_LOCKS_H
#define PARSE_LOGO_BIN_PLATFORM_LOCKS_H

#include <cstdint>
#include <optional>
#include <string>

#include "platform/files.h"

namespace parse_logo_bin::platform {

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

// An exclusive lock on a directory and on the file an operation replaces in
// it, which the system drops when its holder ends, however it ends. Another
// process that asks for it waits until then. No file is left behind for it.
class DirectoryAndFileLock {
 public:
  // Waits for the lock on `directory`, then for the lock on `file` in it,
  // the file the operation replaces, under whatever inode its name leads
  // to once the lock is held. A run that cannot open the directory (no
  // read permission: a drop box) locks the file alone, so the file's lock
  // is what keeps it and a run that can apart. Where neither can be locked
  // (a missing file, a symbolic link, a file system that cannot lock), goes
  // on without it. `notice` (if any) is told of a long wait, once for both.
  DirectoryAndFileLock(const Path& directory, const Path& file,
                       LockWaitNotice notice);
  ~DirectoryAndFileLock();
  DirectoryAndFileLock(const DirectoryAndFileLock&) = delete;
  DirectoryAndFileLock& operator=(const DirectoryAndFileLock&) = delete;

  // The file it holds locked, if any, whatever name it has now: another
  // process may have moved it since. A lock asked for it again, through
  // another open, would wait for this one for ever.
  std::optional<FileId> file() const {
    if (file_handle_ < 0) return std::nullopt;
    return file_id_;
  }

 private:
  std::intptr_t handle_ = -1;
  std::intptr_t file_handle_ = -1;
  FileId file_id_;
};

// A wait for a lock that another process holds.
struct LockWait {
  Path file;         // the directory or file whose lock is waited for
  long holder = -1;  // the process that holds it, where the system tells
  std::string user;  // that process's user, by name (else by number)
};

}  // namespace parse_logo_bin::platform

#endif  // PARSE_LOGO_BIN_PLATFORM_LOCKS_H
