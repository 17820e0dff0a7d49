// The one way an operation replaces a file: its new content is written
// into a temporary file beside it, which is then committed onto it in one
// rename, or discarded. Split and merge both replace through it.
#ifndef PARSE_LOGO_BIN_REPLACE_H
#define PARSE_LOGO_BIN_REPLACE_H

#include <filesystem>
#include <system_error>
#include <vector>

#include "directory_lock.h"
#include "file_io.h"
#include "parse_logo_bin.hpp"
#include "platform/directory.h"
#include "platform/files.h"
#include "temp_file.h"

namespace parse_logo_bin {

// A file's replacement under way. Every Error out of it has discarded the
// temporary file first, and carries a failure to remove it
// (Error::leftover()); a replacement dropped uncommitted is discarded too.
class Replacement {
 public:
  // Creates the temporary file beside `target` (opened as `opened`, whose
  // `permissions` the new content gets); a file of `in_use` there, or the
  // one `lock` holds, is the operation's own, not a leftover. `lock` holds
  // the directory.
  Replacement(const std::filesystem::path& target, const OpenedFile& opened,
              const platform::Permissions& permissions,
              const std::vector<platform::FileId>& in_use,
              const DirectoryLockHolder& lock);

  // Appends what follows the current position of `input`, named `name`.
  void append_rest_of(platform::File& input, const std::filesystem::path& name);

  // Puts the new content in place (see TempFile::commit()) and tells
  // `notice` of permissions not given. Returns why the target may not be
  // on disk yet: done then, but a power cut may undo it.
  [[nodiscard]] std::error_code commit(const PermissionsNotice& notice);

  // Once committed: flushes `directory`'s entries (a removal there) with the
  // new content, held open.
  [[nodiscard]] std::error_code flush(const platform::Directory& directory) {
    return temp_.flush(directory);
  }

 private:
  // Discards the temporary file, notes in `error` a failure to, and
  // rethrows it.
  [[noreturn]] void discard_and_rethrow(Error& error);

  std::filesystem::path target_;
  TempFile temp_;
};

}  // namespace parse_logo_bin

#endif  // PARSE_LOGO_BIN_REPLACE_H
