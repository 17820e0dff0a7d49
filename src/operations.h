// The operations themselves, behind split_image() and merge_files() and the
// exiting functions: they never print and never end the process. Every
// failure throws Error, after every file is back as it was.
#ifndef PARSE_LOGO_BIN_OPERATIONS_H
#define PARSE_LOGO_BIN_OPERATIONS_H

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "directory_lock.h"
#include "file_io.h"
#include "parse_logo_bin.hpp"
#include "platform/directory.h"
#include "platform/files.h"
#include "platform/locks.h"
#include "replace.h"

namespace parse_logo_bin {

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
  const platform::FileId& id() const { return id_; }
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
// bytes into the header file, rewritten in place and flushed to disk. In
// place, not through a Replacement: a link to it, another name of it, its
// owner and its bits are the user's, and stay. A failure removes a header
// file that it created. `notice` (if any) is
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

// A merge under way: merge_files() in its parts, so that the exiting
// merge() can say each input's notice as its copy starts.
class PendingMerge {
 public:
  // Opens both inputs and checks them, then locks the first and creates the
  // result's temporary file. `lock` holds the second file's directory.
  PendingMerge(const std::filesystem::path& first,
               const std::filesystem::path& second,
               const DirectoryLockHolder& lock);

  // Appends input `index` (0, the first file, then 1) to the result.
  void copy_input(int index);

  // What a merge done left undone: the result is in place either way.
  struct Done {
    std::error_code not_removed;  // why the first file is still there
    std::error_code unflushed;    // why the result may not survive a power cut
  };
  // Puts the result in place of the second file, then removes the first;
  // `notice` (if any) is told of permissions not given.
  Done finish(const PermissionsNotice& notice);

 private:
  std::filesystem::path names_[2];
  OpenedFile inputs_[2];
  platform::FileId first_id_;
  platform::FileLock first_held_;
  platform::Directory first_directory_;
  std::optional<Replacement> result_;
};

}  // namespace parse_logo_bin

#endif  // PARSE_LOGO_BIN_OPERATIONS_H
