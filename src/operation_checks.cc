/*
 * Implements the checks that the split and the merge share. Most helpers call a platform function
 * that reports through std::error_code and turn any failure into a thrown Error carrying the
 * caller's step and the file's name. temporary_file_of() instead records a failure as `known`
 * being false and never throws. tell() only calls the notice.
 */
#include "operation_checks.h"

#include "platform/permissions.h"

namespace parse_logo_bin {

using Step = Error::Step;

void refuse_temporary_name(const std::filesystem::path& file) {
  // Only the last component is compared, so "dir/logo_temp.bin" is refused too; where names ignore
  // case (Windows), so does this comparison.
  if (platform::same_name(file.filename(), LOGO_TEMP_FILE))
    throw Error(Step::kCheck, file, Refusal::temporary_file_name);
}

TemporaryFileName temporary_file_of(const std::filesystem::path& file,
                                    const std::filesystem::path& target) {
  std::error_code error;
  TemporaryFileName temporary;
  temporary.file = file;
  temporary.directory = platform::id_of(directory_of(target), error);
  // An unidentifiable target directory leaves `known` false rather than failing the operation.
  temporary.known = !error;
  return temporary;
}

platform::Permissions permissions_of(const platform::File& file,
                                     const std::filesystem::path& name,
                                     Step step) {
  std::error_code error;
  platform::Permissions permissions = file.permissions(error);
  if (error) throw Error(step, name, error);
  return permissions;
}

platform::FileId id_of(const platform::File& file,
                       const std::filesystem::path& name, Step step) {
  std::error_code error;
  platform::FileId id = file.id(error);
  if (error) throw Error(step, name, error);
  return id;
}

void refuse_unless_replaceable(const platform::Permissions& permissions,
                               const std::filesystem::path& file, Step step) {
  if (!platform::can_replace(permissions))
    throw Error(step, file, std::make_error_code(std::errc::permission_denied));
}

void tell(const PermissionsNotice& notice, const std::filesystem::path& file,
          std::error_code lost) {
  // Silent when nothing was lost or no notice was given.
  if (lost && notice) notice({file, lost});
}

void check(std::error_code error, Step step,
           const std::filesystem::path& file) {
  if (error) throw Error(step, file, error);
}

platform::Directory directory_of_name(const std::filesystem::path& name,
                                      const OpenedFile& opened) {
  // Through a link, opened.directory is where the link led, so the directory of the name as given
  // is opened anew.
  return opened.through_link ? open_directory_of(name, Step::kOpenInput)
                             : opened.directory;
}

}  // namespace parse_logo_bin
