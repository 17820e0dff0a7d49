// The lock that one operation takes on its directory, once, and hands to
// its parts.
#ifndef PARSE_LOGO_BIN_DIRECTORY_LOCK_H
#define PARSE_LOGO_BIN_DIRECTORY_LOCK_H

#include <filesystem>
#include <vector>

#include "platform/files.h"
#include "platform/locks.h"

namespace parse_logo_bin {

// Holds, while it lives, the lock on the directory that holds `file` (and
// on `file`, see platform::DirectoryAndFileLock): the operations of other
// processes, and of other threads, in that directory wait until it is gone.
// Taken once, by the command or the public function, and handed to the
// parts of the operation, so that a whole run (both parts of the split)
// holds it from start to end. `notice` (if any) is told of each long wait
// for a lock, this one's and the parts' own (a header file, a leftover).
class DirectoryLockHolder {
 public:
  DirectoryLockHolder(const std::filesystem::path& file,
                      platform::LockWaitNotice notice);
  DirectoryLockHolder(const DirectoryLockHolder&) = delete;
  DirectoryLockHolder& operator=(const DirectoryLockHolder&) = delete;

  platform::LockWaitNotice wait_notice() const { return notice_; }

  // Locks `file` (`id`, named `name`) for the operation, telling the notice
  // of a long wait; nothing where this holds it locked already: another
  // process moved it to that name since, and it would wait for itself.
  platform::FileLock lock(const platform::File& file,
                          const platform::FileId& id,
                          const std::filesystem::path& name) const;

  // The operation's own files, `ids` and the one this holds locked: a
  // leftover temporary file that is one of them is never locked.
  std::vector<platform::FileId> own_files(
      std::vector<platform::FileId> ids) const;

 private:
  platform::LockWaitNotice notice_;
  platform::DirectoryAndFileLock lock_;
};

}  // namespace parse_logo_bin

#endif  // PARSE_LOGO_BIN_DIRECTORY_LOCK_H
