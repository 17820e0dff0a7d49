/*
 * Builds the replacement of a target in a temporary file, copies content into it, then commits it
 * over the target. On any Error during copy or commit, the temporary file is discarded and the
 * error rethrown, with any failed discard recorded on it as a leftover.
 */
#include "replace.h"

#include "operation_checks.h"

namespace parse_logo_bin {

Replacement::Replacement(const std::filesystem::path& target,
                         const OpenedFile& opened,
                         const platform::Permissions& permissions,
                         const std::vector<platform::FileId>& in_use,
                         const DirectoryLockHolder& lock)
    : target_(target),
      temp_(TempFile::create(directory_of_name(target, opened),
                             temp_file_for(target), permissions,
                             lock.own_files(in_use), lock.wait_notice())) {}

void Replacement::append_rest_of(platform::File& input,
                                 const std::filesystem::path& name) {
  try {
    copy_rest(input, name, temp_);
  } catch (Error& error) {
    discard_and_rethrow(error);
  }
}

// An error code that the temporary file's commit returns is passed back rather than thrown, and
// the permissions notice is still given.
std::error_code Replacement::commit(const PermissionsNotice& notice) {
  std::error_code unflushed;
  try {
    unflushed = temp_.commit(target_);
  } catch (Error& error) {
    discard_and_rethrow(error);
  }
  tell(notice, target_, temp_.permissions_lost());
  return unflushed;
}

void Replacement::discard_and_rethrow(Error& error) {
  if (std::error_code left = temp_.discard())
    error.set_leftover(temp_.path(), left);
  // The bare throw rethrows the exception being handled, so this must only be called from inside a
  // catch block.
  throw;
}

}  // namespace parse_logo_bin
