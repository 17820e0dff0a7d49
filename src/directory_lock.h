// The lock that one operation takes on its directory, once, and hands to
// its parts.
#ifndef PARSE_LOGO_BIN_DIRECTORY_LOCK_H
#define PARSE_LOGO_BIN_DIRECTORY_LOCK_H

#include <filesystem>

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

 private:
  platform::LockWaitNotice notice_;
  platform::DirectoryAndFileLock lock_;
};

}  // namespace parse_logo_bin

#endif  // PARSE_LOGO_BIN_DIRECTORY_LOCK_H
