#include "temp_file.h"

#include <cassert>
#include <system_error>
#include <utility>

#include "file_io.h"
#include "parse_logo_bin.hpp"

namespace parse_logo_bin {
namespace {

// How much is written before its write-back to disk is started. The copy
// and the disk then work at the same time, the flush before the rename
// waits for the last chunk or two only, and the copy never runs more than
// two chunks ahead of the disk, so that it fills no memory with pages
// waiting to be written.
constexpr std::uint64_t kWritebackChunk = 8 * 1024 * 1024;

}  // namespace

std::filesystem::path temp_file_for(const std::filesystem::path& target) {
  return target.parent_path() / LOGO_TEMP_FILE;
}

namespace {

// How often the creation is tried again when another operation took the
// name between the removal of a leftover and the creation.
constexpr int kCreateAttempts = 64;

// Whether `name` in `directory` is the file `id`; false with `error` set
// where that cannot be told, and with no error where nothing is there.
bool names(const platform::Directory& directory,
           const std::filesystem::path& name, const platform::FileId& id,
           std::error_code& error) {
  platform::FileId named = directory.id_of(name, error);
  if (error == std::errc::no_such_file_or_directory) error.clear();
  return !error && named == id;
}

[[noreturn]] void refuse_in_the_way(const std::filesystem::path& path) {
  throw Error(Error::Step::kCheck, path, Refusal::temporary_file_in_the_way);
}

bool is_in(const platform::FileId& id,
           const std::vector<platform::FileId>& ids) {
  for (const platform::FileId& other : ids) {
    if (other == id) return true;
  }
  return false;
}

bool unopenable(const std::error_code& error) {
  return error == std::errc::permission_denied ||
         error == std::errc::operation_not_permitted;
}

// Removes what stands at `path`'s name in `directory`: the leftover of an
// operation that ended, once it lets go of its lock; a symbolic link,
// never followed. A directory or another special file is refused,
// untouched.
void remove_leftover(const platform::Directory& directory,
                     const std::filesystem::path& path,
                     const std::vector<platform::FileId>& in_use,
                     platform::LockWaitNotice notice) {
  const std::filesystem::path name = path.filename();
  std::error_code error, ignored;
  if (directory.is_special(name)) refuse_in_the_way(path);  // never opened
  platform::File leftover =
      directory.open_file(name, platform::File::Access::kRead, error);
  if (unopenable(error)) {
    using Shut = platform::Directory::Shut;
    switch (directory.let_owner_open(name)) {
      case Shut::kOpenable:  // the user's own, of mode 0000: a leftover
        leftover =
            directory.open_file(name, platform::File::Access::kRead, error);
        break;
      case Shut::kMoreNames:  // its name alone goes, never the file
        directory.remove(name, ignored);
        return;
      case Shut::kShut:
        throw Error(Error::Step::kCheck, path,
                    Refusal::temporary_file_shut_to_its_owner);
      case Shut::kNotOwn:
        break;
    }
  }
  if (!error) {
    bool regular = leftover.is_regular_file(error);
    if (!error && !regular) refuse_in_the_way(path);
    platform::FileId id = leftover.id(error);
    if (error) throw Error(Error::Step::kOpenOutput, path, error);
    // A file of this operation's own under this name too (a hard link):
    // no operation's temporary file, and maybe locked by this one already,
    // which would wait for itself. Only the name goes.
    platform::FileLock held;
    if (!is_in(id, in_use)) {
      // Held by an operation under way: its rename or its discard ends it.
      held = leftover.lock(path, notice);
    }
    // Removed under the lock, and only if still at the name, so that the
    // file of an operation that came after it is never removed.
    if (names(directory, name, id, ignored)) directory.remove(name, ignored);
    return;  // closed: Windows removes a file open elsewhere only then
  }
  if (error == std::errc::no_such_file_or_directory) return;
  // Another user's, which cannot be locked to tell a leftover from the file
  // of a run under way: left alone. The runs of one user never meet that.
  if (unopenable(error))
    throw Error(Error::Step::kCheck, path,
                Refusal::temporary_file_of_another_user);
  directory.remove(name, ignored);  // a link, never followed
}

}  // namespace

TempFile TempFile::create(const platform::Directory& directory,
                          const std::filesystem::path& path,
                          const platform::Permissions& target,
                          const std::vector<platform::FileId>& in_use,
                          platform::LockWaitNotice notice) {
  const std::filesystem::path name = path.filename();
  for (int attempt = 1;; ++attempt) {
    remove_leftover(directory, path, in_use, notice);
    // Registered and created in one go: an interrupt, whenever it comes,
    // finds the name registered if the file is there.
    platform::RemovalEntry removal;
    std::error_code error;
    platform::File file =
        platform::create_removed_on_interrupt(directory, name, removal, error);
    platform::FileLock lock;
    if (!error) {
      lock = file.lock(path, notice);
      // Another operation may have taken it for a leftover before it was
      // locked, and removed it: then once more.
      platform::FileId id = file.id(error);
      if (!error && names(directory, name, id, error))
        return TempFile(directory, std::move(file), std::move(lock), path, id,
                        target, std::move(removal));
      platform::forget_on_interrupt(removal);
      if (error) {
        // Created, but whether the name still leads to it cannot be told:
        // left, and said.
        Error failure(Error::Step::kOpenOutput, path, error);
        failure.set_leftover(path, error);
        throw failure;
      }
      error = std::make_error_code(std::errc::file_exists);
    }
    if (error != std::errc::file_exists || attempt == kCreateAttempts)
      throw Error(Error::Step::kOpenOutput, path, error);
  }
}

TempFile::TempFile(platform::Directory directory, platform::File file,
                   platform::FileLock lock, std::filesystem::path path,
                   platform::FileId id, const platform::Permissions& target,
                   platform::RemovalEntry removal)
    : directory_(std::move(directory)),
      file_(std::move(file)),
      lock_(std::move(lock)),
      path_(std::move(path)),
      id_(id),
      target_(target),
      removal_(std::move(removal)) {}

TempFile::TempFile(TempFile&& other) noexcept
    : directory_(std::move(other.directory_)),
      file_(std::move(other.file_)),
      lock_(std::move(other.lock_)),
      path_(std::move(other.path_)),
      id_(other.id_),
      target_(other.target_),
      removal_(std::move(other.removal_)),
      pending_(std::exchange(other.pending_, false)),
      written_(other.written_),
      writeback_started_(other.writeback_started_),
      permissions_lost_(other.permissions_lost_) {}

void TempFile::write(const void* buffer, std::size_t size) {
  std::error_code error;
  file_.write(buffer, size, error);
  if (error) throw Error(Error::Step::kWrite, path_, error);
  written_ += size;
  // Whole chunks only: a page still being written to must not be under
  // write-back, or the write waits for the disk.
  std::uint64_t whole_chunks = written_ / kWritebackChunk * kWritebackChunk;
  if (whole_chunks > writeback_started_) {
    file_.start_writeback(writeback_started_, whole_chunks - writeback_started_,
                          error);
    // A failure to write back is reported here and may never be again.
    if (!error && writeback_started_ > 0)
      file_.wait_for_writeback(0, writeback_started_, error);
    if (error) throw Error(Error::Step::kWrite, path_, error);
    writeback_started_ = whole_chunks;
  }
}

std::error_code TempFile::commit(const std::filesystem::path& target) {
  assert(pending_);
  // Best effort, as sed -i: if the owner or the bits cannot be given, the
  // new content still replaces the target, never readable by more than it.
  permissions_lost_ = file_.set_permissions(target_, /*give_owner=*/true);
  std::error_code error;
  file_.sync(error);
  // Closed for the system's last word on its writes (NFS), and held open
  // under another handle: the flush of the directory is made through it.
  platform::File held;
  if (!error) held = file_.duplicate(error);
  if (!error) file_.close(error);
  if (error) throw Error(Error::Step::kWrite, path_, error);
  file_ = std::move(held);
  // Only this operation's own file goes onto the target: where runs cannot
  // lock the directory, one that broke the rules may have put another at
  // the name.
  std::error_code unknown;
  if (!is_at_its_name(unknown))
    throw Error(
        Error::Step::kReplace, target,
        unknown ? unknown
                : std::make_error_code(std::errc::no_such_file_or_directory));
  // Forgotten with the rename, in one go: an interrupt never removes
  // the name once another file may have taken it.
  platform::rename_replacing(directory_, path_.filename(), target.filename(),
                             removal_, error);
  if (error) throw Error(Error::Step::kReplace, target, error);
  pending_ = false;
  // The new content is in place from here on: whatever happens now, the
  // change is made.
  return flush(directory_);
}

std::error_code TempFile::flush(const platform::Directory& directory) {
  std::error_code error;
  directory.sync_with(file_, error);
  return error;
}

bool TempFile::is_at_its_name(std::error_code& error) const {
  return names(directory_, path_.filename(), id_, error);
}

std::error_code TempFile::discard() noexcept {
  if (!pending_) return {};
  std::error_code ignored, error, unknown;
  // Emptied first, so that no part of the copy can stay under any name, and
  // a full disk has room again for what the removal needs.
  file_.truncate(0, ignored);
  {
    // Removed while still open, then closed: on a FUSE file system the
    // close is finished in the background, and a removal after it can find
    // the file still open and hide it under another name (.fuse_hidden...)
    // for good. Removed while open, it is hidden until the close, then
    // gone. Windows removes a file open for deletion once it is closed.
    // Only if still its own: another operation's file may stand there; one
    // that cannot be told from it is left, and said.
    // Each removal forgets the name with it, in one go, once it is gone.
    const std::filesystem::path name = path_.filename();
    const bool own = is_at_its_name(unknown);
    if (own) platform::remove_file(directory_, name, removal_, error);
    file_.close(ignored);
    if (own && error) {  // a system that removes no open file: once more
      error.clear();
      platform::remove_file(directory_, name, removal_, error);
    }
    platform::forget_on_interrupt(removal_);
  }
  pending_ = false;
  if (unknown) return unknown;
  if (error == std::errc::no_such_file_or_directory) return {};  // gone
  return error;
}

}  // namespace parse_logo_bin
