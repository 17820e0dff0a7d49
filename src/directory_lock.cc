#include "operation_checks.h"
#include "operations.h"

namespace parse_logo_bin {

DirectoryLockHolder::DirectoryLockHolder(const std::filesystem::path& file)
    : lock_(directory_of(file), file) {}

}  // namespace parse_logo_bin
