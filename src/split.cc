// The split: the header file written, then the header cut from the image.
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "file_io.h"
#include "operation_checks.h"
#include "operations.h"
#include "parse_logo_bin.hpp"
#include "platform/interrupts.h"
#include "platform/permissions.h"
#include "replace.h"
#include "temp_file.h"

namespace parse_logo_bin {
namespace {

using Access = platform::File::Access;
using Step = Error::Step;

// How often the header file is opened again when the run that held it
// removed it meanwhile.
constexpr int kOpenAttempts = 64;

// Refuses an existing header file of another user's, or that another user
// could have led the run to, or that would show the image's first bytes to
// users who may not read the image.
void refuse_unless_writable(const OpenedFile& out,
                            const std::filesystem::path& header,
                            const platform::Permissions& image) {
  const platform::Permissions permissions =
      permissions_of(out.file, header, Step::kOpenOutput);
  if (!platform::may_write_file_of(permissions.owner, image.owner))
    throw Error(Step::kCheck, header, Refusal::header_file_of_another_user);
  std::error_code error;
  bool named_by_others = out.file.has_names_of_others(out.name, error);
  if (error) throw Error(Step::kOpenOutput, header, error);
  if (named_by_others)
    throw Error(Step::kCheck, header, Refusal::untrusted_hard_link);
  if (platform::reads_more(permissions, image))
    throw Error(Step::kCheck, header, Refusal::readable_by_more_users);
}

}  // namespace

WrittenHeader create_header_file(const std::filesystem::path& image,
                                 const std::filesystem::path& header,
                                 const PermissionsNotice& notice,
                                 const DirectoryLockHolder& lock) {
  refuse_temporary_name(image);
  refuse_temporary_name(header);

  unsigned char bytes[LOGO_HEADER_SIZE];
  platform::FileId image_id;
  platform::Permissions image_permissions;
  {
    // "Read and write" although the image is only read: an image that
    // cannot be written cannot be split either, and is better refused
    // before anything is done.
    platform::File in =
        open_regular_file(image, Access::kReadWrite, Step::kOpenInput,
                          temporary_file_of(image, image))
            .file;
    image_id = id_of(in, image, Step::kOpenInput);
    image_permissions = permissions_of(in, image, Step::kOpenInput);
    refuse_unless_replaceable(image_permissions, image);
    if (read_input(in, image, bytes, sizeof bytes) < sizeof bytes)
      throw Error(Step::kCheck, image, Refusal::image_too_short);
  }

  // Rewritten in place, never emptied first: until the new header is on
  // disk the file holds the previous one. A new one is readable by its
  // owner alone until it holds the whole header; then it gets the image's
  // permissions, narrowed by the umask, and its owner and group too where
  // this run created it under its own name (never through a link). A
  // failure removes a file created.
  OpenedFile out;
  WrittenHeader written;
  for (int attempt = 1;; ++attempt) {
    out = open_regular_file(header, Access::kWrite, Step::kOpenOutput,
                            temporary_file_of(header, image));
    std::error_code error;
    written.id_ = out.file.id(error);
    if (error) {
      Error failure(Step::kOpenOutput, header, error);
      // Created, but it cannot be told from a file put under its name since.
      if (out.created) failure.set_leftover(out.name, error);
      throw failure;
    }
    if (written.id_ == image_id)
      throw Error(Step::kCheck, header, Refusal::same_file);
    if (!out.created) refuse_unless_writable(out, header, image_permissions);
    // Locked before it is written: a run that writes it from another
    // directory is waited for, and one that removed it meanwhile (it had
    // created it, and failed) leaves it to be created again.
    written.lock_ = lock.lock(out.file, written.id_, header);
    if (out.file.link_count(error) != 0 || error) break;
    if (attempt == kOpenAttempts)
      throw Error(Step::kOpenOutput, header,
                  std::make_error_code(std::errc::no_such_file_or_directory));
  }
  written.directory_ = out.directory;
  written.name_ = out.name;
  written.image_id_ = image_id;
  std::error_code error, lost;
  std::uint64_t old_size = out.file.size(error);
  // Bytes there already were written by a run that had it first.
  written.created_ = out.created && old_size == 0;
  if (!error) out.file.write(bytes, sizeof bytes, error);
  if (!error && out.created) {
    platform::Permissions given = image_permissions;
    // A new file's, as ever; and data, never a program: no set-user-ID,
    // set-group-ID or sticky bit.
    given.mode &= 0777 & ~platform::file_creation_mask();
    lost = out.file.set_permissions(given, !out.through_link);
  }
  if (!error) out.file.sync(error);
  if (!error && old_size > sizeof bytes) {
    out.file.truncate(sizeof bytes, error);
    if (!error) out.file.sync(error);
  }
  // A header file just created (or empty before) is on disk only once its
  // name is; one that held bytes already had its name on disk. Flushed
  // through the file held: its bits may shut out even its owner.
  if (!error && old_size == 0) out.directory.sync_with(out.file, error);
  if (!error) out.file.close(error);
  if (!error) {
    tell(notice, header, lost);
    return written;
  }
  Error failure(Step::kWrite, header, error);
  out.file = platform::File();  // closed first: Windows removes no open file
  if (std::error_code left = written.discard())
    failure.set_leftover(written.name_, left);
  throw failure;
}

std::error_code WrittenHeader::discard() {
  if (!created_) return {};
  created_ = false;
  // Removed only while its name, in the directory it was created in, still
  // leads to it; one that cannot be told is left, and said.
  const std::filesystem::path name = name_.filename();
  std::error_code moved;
  platform::FileId named = directory_.id_of(name, moved);
  if (moved == std::errc::no_such_file_or_directory) return {};
  if (moved) return moved;
  if (!(named == id_)) return {};  // another file now: not this run's
  std::error_code left;
  directory_.remove(name, left);
  if (left == std::errc::no_such_file_or_directory) return {};
  return left;
}

std::error_code remove_header_info(const std::filesystem::path& image,
                                   const PermissionsNotice& notice,
                                   const DirectoryLockHolder& lock,
                                   const WrittenHeader* written) {
  refuse_temporary_name(image);
  OpenedFile opened =
      open_regular_file(image, Access::kReadWrite, Step::kOpenInput,
                        temporary_file_of(image, image));
  platform::File& in = opened.file;
  platform::Permissions permissions =
      permissions_of(in, image, Step::kOpenInput);
  refuse_unless_replaceable(permissions, image);
  const platform::FileId image_id = id_of(in, image, Step::kOpenInput);
  if (written && !(image_id == written->image_id()))
    throw Error(Step::kCheck, image, Refusal::image_replaced);
  // The run's own files, which a leftover may be another name of: the
  // header file is locked by this run already, and would be waited for
  // for ever.
  std::vector<platform::FileId> in_use = {image_id};
  if (written) in_use.push_back(written->id());
  std::error_code error;
  in.seek(LOGO_HEADER_SIZE, error);
  check(error, Step::kRead, image);
  Replacement body(image, opened, permissions, in_use, lock);
  body.append_rest_of(in, image);
  in = platform::File();  // closed before the rename: Windows needs it
  return body.commit(notice);
}

void split_image(const std::filesystem::path& image,
                 const std::filesystem::path& header,
                 const PermissionsNotice& notice) {
  DirectoryLockHolder lock(image, /*notice=*/nullptr);  // for both parts
  WrittenHeader written = create_header_file(image, header, notice, lock);
  std::error_code unflushed;
  try {
    unflushed = remove_header_info(image, notice, lock, &written);
  } catch (Error& error) {
    // Not done: no header file that the split created stays.
    if (std::error_code left = written.discard())
      error.set_leftover(written.name(), left);
    throw;
  }
  // Done: the public function says so by this Error alone.
  check(unflushed, Step::kFlushReplaced, image);
}

void remove_temporary_files_on_interrupt() {
  platform::turn_on_removal_on_interrupt();
}

}  // namespace parse_logo_bin
