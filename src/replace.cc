#include "replace.h"

#include <utility>

#include "operation_checks.h"

namespace parse_logo_bin {

Replaced replace_file(const std::filesystem::path& target,
                      const OpenedFile& opened,
                      const platform::Permissions& permissions,
                      const std::vector<platform::FileId>& in_use,
                      const std::function<void(TempFile& temp)>& fill,
                      const PermissionsNotice& notice) {
  TempFile temp = TempFile::create(directory_of_name(target, opened),
                                   temp_file_for(target), permissions, in_use);
  std::error_code unflushed;
  try {
    fill(temp);
    unflushed = temp.commit(target);
  } catch (Error& error) {
    if (std::error_code left = temp.discard())
      error.set_leftover(temp.path(), left);
    throw;
  }
  tell(notice, target, temp.permissions_lost());
  return {std::move(temp), unflushed};
}

}  // namespace parse_logo_bin
