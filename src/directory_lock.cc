#include "directory_lock.h"

#include "file_io.h"

namespace parse_logo_bin {

DirectoryLockHolder::DirectoryLockHolder(const std::filesystem::path& file,
                                         platform::LockWaitNotice notice)
    : notice_(notice), lock_(directory_of(file), file, notice) {}

}  // namespace parse_logo_bin
