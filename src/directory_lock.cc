/*
 * Keeps one lock on a file's directory for a whole operation and lets its parts lock further
 * files, except the one it already holds.
 */
#include "directory_lock.h"

#include <optional>

#include "file_io.h"

namespace parse_logo_bin {

DirectoryLockHolder::DirectoryLockHolder(const std::filesystem::path& file,
                                         platform::LockWaitNotice notice)
    : notice_(notice), lock_(directory_of(file), file, notice) {}

platform::FileLock DirectoryLockHolder::lock(
    const platform::File& file, const platform::FileId& id,
    const std::filesystem::path& name) const {
  // Locking the held file again would wait on this holder itself, so an empty FileLock is
  // returned.
  if (lock_.file() == id) return platform::FileLock();
  return file.lock(name, notice_);
}

std::vector<platform::FileId> DirectoryLockHolder::own_files(
    std::vector<platform::FileId> ids) const {
  if (std::optional<platform::FileId> held = lock_.file()) ids.push_back(*held);
  return ids;
}

}  // namespace parse_logo_bin
