// The operations themselves, behind split_image() and merge_files() and the
// exiting functions: they never print and never end the process. Every
// failure throws Error, after every file is back as it was.
#ifndef PARSE_LOGO_BIN_OPERATIONS_H
#define PARSE_LOGO_BIN_OPERATIONS_H

#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

#include "parse_logo_bin.hpp"
#include "platform/directory.h"
#include "platform/files.h"
#include "platform/locks.h"

namespace parse_logo_bin {

// Holds, while it lives, the lock on the directory that holds `file` (and
// on `file`, see platform::DirectoryAndFileLock): the operations of other
// processes in that directory wait until it is gone. Taken once, by the
// command or the public function, and handed to the parts of the
// operation, so that a whole run (both parts of the split) holds it from
// start to end.
class DirectoryLockHolder {
 public:
  explicit DirectoryLockHolder(const std::filesystem::path& file);
  DirectoryLockHolder(const DirectoryLockHolder&) = delete;
  DirectoryLockHolder& operator=(const DirectoryLockHolder&) = delete;

 private:
  platform::DirectoryAndFileLock lock_;
};

// The header file that create_header_file() wrote, locked until this goes:
// another run that writes the same file (through a link, from another
// directory) waits until then, so that the run that created it can remove
// it after a failure without removing bytes another run wrote.
class WrittenHeader {
 public:
  WrittenHeader() = default;
  WrittenHeader(WrittenHeader&&) = default;
  WrittenHeader& operator=(WrittenHeader&&) = default;

  const std::filesystem::path& name() const { return name_; }
  // The image whose header it holds.
  const platform::FileId& image_id() const { return image_id_; }

  // Removes the header file if this run created it, while its name still
  // leads to it (another user may have put a link to another file on the
  // way meanwhile); returns why that failed, or why it could not be told.
  [[nodiscard]] std::error_code discard();

 private:
  friend WrittenHeader create_header_file(const std::filesystem::path& image,
                                          const std::filesystem::path& header,
                                          const PermissionsNotice& notice,
                                          const DirectoryLockHolder& lock);
  platform::FileLock lock_;
  platform::Directory directory_;  // where it was opened
  std::filesystem::path name_;     // where the links led
  platform::FileId id_;
  platform::FileId image_id_;
  bool created_ = false;  // by this run, and written by none before it
};

// The first part of the split: copies the image's first LOGO_HEADER_SIZE
// bytes into the header file, rewritten in place and flushed to disk. A
// failure removes a header file that it created. `notice` (if any) is
// called for a file that could not get all the permissions meant for it,
// in the part below too. `lock` holds the image's directory.
WrittenHeader create_header_file(const std::filesystem::path& image,
                                 const std::filesystem::path& header,
                                 const PermissionsNotice& notice,
                                 const DirectoryLockHolder& lock);

// The second part: replaces `image` by its content less the first
// LOGO_HEADER_SIZE bytes. `lock` holds the image's directory. After
// `written` (if given), only the image whose header it holds: another file
// renamed under its name meanwhile is refused (Refusal::image_replaced).
// Returns why the image, replaced, may not be on disk yet, if it may not:
// the part is done then, but a power cut may undo it.
[[nodiscard]] std::error_code remove_header_info(
    const std::filesystem::path& image, const PermissionsNotice& notice,
    const DirectoryLockHolder& lock, const WrittenHeader* written = nullptr);

// Called before each input of a merge is copied, with its index (0 or 1).
using BeforeCopy =
    std::function<void(int index, const std::filesystem::path& input)>;

// merge_files(), calling `before_copy` before it copies each input.
void merge_files(const std::filesystem::path& first,
                 const std::filesystem::path& second,
                 const BeforeCopy& before_copy,
                 const PermissionsNotice& notice);

}  // namespace parse_logo_bin

#endif  // PARSE_LOGO_BIN_OPERATIONS_H
