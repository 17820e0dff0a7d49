// The one way an operation replaces a file: a temporary file beside it,
// filled by the caller, then committed onto it or discarded.
#ifndef PARSE_LOGO_BIN_REPLACE_H
#define PARSE_LOGO_BIN_REPLACE_H

#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

#include "file_io.h"
#include "parse_logo_bin.hpp"
#include "platform/files.h"
#include "temp_file.h"

namespace parse_logo_bin {

// A file replaced: its new content is in place. `unflushed` says why it
// may not be on disk yet (done, but a power cut may undo it); `file` is
// the committed file, for a later flush of a directory with it.
struct Replaced {
  TempFile file;
  std::error_code unflushed;
};

// Replaces `target` (opened as `opened`, whose `permissions` the new
// content gets) by what `fill` writes into a temporary file beside it; a
// file of `in_use` there is the operation's own, not a leftover. An Error
// out of `fill` or the commit discards the temporary file first, and
// carries a failure to remove it. Tells `notice` of permissions not
// given.
Replaced replace_file(const std::filesystem::path& target,
                      const OpenedFile& opened,
                      const platform::Permissions& permissions,
                      const std::vector<platform::FileId>& in_use,
                      const std::function<void(TempFile& temp)>& fill,
                      const PermissionsNotice& notice);

}  // namespace parse_logo_bin

#endif  // PARSE_LOGO_BIN_REPLACE_H
