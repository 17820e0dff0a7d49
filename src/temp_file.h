// The temporary file through which a file's new content is written.
#ifndef PARSE_LOGO_BIN_TEMP_FILE_H
#define PARSE_LOGO_BIN_TEMP_FILE_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "parse_logo_bin.hpp"
#include "platform/directory.h"
#include "platform/files.h"
#include "platform/interrupts.h"
#include "platform/locks.h"

namespace parse_logo_bin {

// The temporary file for a new `target`: LOGO_TEMP_FILE in the target's
// directory, so that the rename onto the target stays on one file system.
std::filesystem::path temp_file_for(const std::filesystem::path& target);

// A temporary file owned by this object: created exclusively, written, then
// either committed onto its target by one rename or discarded. Whatever
// way its owner goes (a return, an exception, an interrupt once the program
// turned that clean-up on) the file goes with it unless it was committed.
// Failures throw Error.
//
// The file is locked from its creation until its owner goes, across the
// rename: where the directory's lock could not be taken (a drop box, which
// cannot be read), that is what keeps two operations from sharing it, and
// what a run that locks the target by its name waits for.
class TempFile {
 public:
  // Removes whatever file or symbolic link stands at `path`'s name in
  // `directory` (`path` names it in messages), a leftover of an operation
  // that ended (one under way, which holds its lock, is waited for first;
  // one of the files in `in_use` under another name, a hard link, is not
  // waited for; a link is never written through), and creates a new, empty
  // file there, readable by its owner alone until commit() gives it
  // `target`'s permissions, those of the file it replaces. A directory or
  // another special file at `path` is refused
  // (Refusal::temporary_file_in_the_way), and nothing in it touched; so is
  // another user's file, which may be in use
  // (Refusal::temporary_file_of_another_user). One of the user's own that
  // it cannot open is given its owner's bits where it has one name and mode
  // 0000, loses that name alone where it has more, and is refused otherwise
  // (Refusal::temporary_file_shut_to_its_owner). `notice` (if any) is told
  // of a long wait for a leftover's lock. All later calls work in
  // `directory`.
  static TempFile create(const platform::Directory& directory,
                         const std::filesystem::path& path,
                         const platform::Permissions& target,
                         const std::vector<platform::FileId>& in_use,
                         platform::LockWaitNotice notice);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { static_cast<void>(discard()); }

  const std::filesystem::path& path() const { return path_; }

  // Appends `size` bytes.
  void write(const void* buffer, std::size_t size);

  // Gives the file the owner, group, permission bits and access list of the
  // file it replaces (where the process may), flushes it to disk,
  // renames it onto `target` (by its name in the directory), which it
  // replaces in one go, and flushes the directory: once this returns, the
  // target holds the new content even after a power cut. A failure up to
  // the rename throws, with the target as it was. A failure of the last
  // flush is returned instead: the target holds the new content then, but
  // a power cut may undo that.
  [[nodiscard]] std::error_code commit(const std::filesystem::path& target);

  // Once committed: flushes `directory`'s entries (a removal there) with the
  // committed file, held open (see platform::Directory::sync_with()).
  [[nodiscard]] std::error_code flush(const platform::Directory& directory);

  // Once committed: why the file could not get all of its target's owner,
  // group, bits and access list that the process meant to give (see
  // platform::File::set_permissions()); else none.
  std::error_code permissions_lost() const { return permissions_lost_; }

  // Closes and removes the file, unless it was committed; returns why the
  // removal failed, if it did.
  [[nodiscard]] std::error_code discard() noexcept;

 private:
  TempFile(platform::Directory directory, platform::File file,
           platform::FileLock lock, std::filesystem::path path,
           platform::FileId id, const platform::Permissions& target,
           platform::RemovalEntry removal);

  // Whether its name still leads to this file; false where that cannot be
  // told, with `error` set.
  bool is_at_its_name(std::error_code& error) const;

  platform::Directory directory_;
  platform::File file_;
  platform::FileLock lock_;
  std::filesystem::path path_;
  platform::FileId id_;
  platform::Permissions target_;
  platform::RemovalEntry removal_;  // for removal on an interrupt
  bool pending_ = true;
  std::uint64_t written_ = 0;
  std::uint64_t writeback_started_ = 0;  // bytes handed to start_writeback
  std::error_code permissions_lost_;
};

}  // namespace parse_logo_bin

#endif  // PARSE_LOGO_BIN_TEMP_FILE_H
