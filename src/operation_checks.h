// The checks that the split and the merge share: names refused, the facts
// of an open file read or thrown, a notice of permissions not given.
#ifndef PARSE_LOGO_BIN_OPERATION_CHECKS_H
#define PARSE_LOGO_BIN_OPERATION_CHECKS_H

#include <filesystem>
#include <system_error>

#include "file_io.h"
#include "parse_logo_bin.hpp"
#include "platform/directory.h"
#include "platform/files.h"

namespace parse_logo_bin {

// Refuses a file named as the temporary file: it would be removed as a
// leftover before it is read.
void refuse_temporary_name(const std::filesystem::path& file);

// The temporary file of the operation on `target`, which `file`'s links
// may not lead to: the file there would be removed as a leftover (a header
// file written there with it, an input read from there).
TemporaryFileName temporary_file_of(const std::filesystem::path& file,
                                    const std::filesystem::path& target);

// The permissions and the identity of an open file; a failure throws
// Error with `step`.
platform::Permissions permissions_of(const platform::File& file,
                                     const std::filesystem::path& name,
                                     Error::Step step);
platform::FileId id_of(const platform::File& file,
                       const std::filesystem::path& name, Error::Step step);

// Refuses, before anything is created, a file that the rename cannot
// replace (read-only, on Windows), whatever rights the process has: one
// that cannot be written, refused as its open at `step` would be.
void refuse_unless_replaceable(const platform::Permissions& permissions,
                               const std::filesystem::path& file,
                               Error::Step step = Error::Step::kOpenInput);

// Tells `notice`, if any, that `file`, in place, lacks some of its
// permissions, if it does.
void tell(const PermissionsNotice& notice, const std::filesystem::path& file,
          std::error_code lost);

// Throws `error`, if any, as an Error of `step` on `file`.
void check(std::error_code error, Error::Step step,
           const std::filesystem::path& file);

// The directory of `name` as given, where a file replaces it: `opened`'s
// own, unless a link led elsewhere.
platform::Directory directory_of_name(const std::filesystem::path& name,
                                      const OpenedFile& opened);

}  // namespace parse_logo_bin

#endif  // PARSE_LOGO_BIN_OPERATION_CHECKS_H
