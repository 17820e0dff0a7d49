#include "core.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "file_io.h"
#include "parse_logo_bin.hpp"
#include "platform/interrupts.h"
#include "platform/permissions.h"
#include "temp_file.h"

namespace parse_logo_bin {
namespace {

using Access = platform::File::Access;
using Step = Error::Step;

// The directory locks the threads of this process hold, each with the
// thread that took it and its number of holders in that thread. One table
// for the process, behind a mutex, rather than one per thread: a
// thread-local object with a destructor runs at thread exit, where MinGW's
// emulated thread-local storage may already have freed it.
struct HeldLock {
  std::thread::id thread;
  std::filesystem::path directory;
  std::unique_ptr<platform::DirectoryLock> lock;
  int holders;
};
struct HeldLocks {
  std::mutex mutex;
  std::vector<HeldLock> locks;

  // The entry of this thread for `directory`, or locks.end().
  std::vector<HeldLock>::iterator find(const std::filesystem::path& directory) {
    const std::thread::id self = std::this_thread::get_id();
    for (auto it = locks.begin(); it != locks.end(); ++it) {
      if (it->thread == self && it->directory == directory) return it;
    }
    return locks.end();
  }
};
// Never destroyed: a thread may still let go of a lock while the process
// runs its exit handlers.
HeldLocks& held_locks = *new HeldLocks;

std::filesystem::path directory_of(const std::filesystem::path& file) {
  // As written: "link/.." is where the system climbs from the link's
  // target, which no reading of the words can tell.
  std::filesystem::path directory = file.parent_path();
  return directory.empty() ? std::filesystem::path(".") : directory;
}

// Refuses a file named as the temporary file: it would be removed as a
// leftover before it is read.
void refuse_temporary_name(const std::filesystem::path& file) {
  if (platform::same_name(file.filename(), LOGO_TEMP_FILE))
    throw Error(Step::kCheck, file, Refusal::temporary_file_name);
}

// Refuses a file whose links lead, at any step, to the temporary file of
// the operation on `target`: the file there would be removed as a
// leftover (a header file written there with it, an input read from
// there). Names are compared by the directory they are in, whatever road
// leads to it (a link, a bind mount), and by their last part.
NameCheck refusal_of_temporary_file(const std::filesystem::path& file,
                                    const std::filesystem::path& target) {
  std::error_code error;
  platform::FileId temp_directory =
      platform::id_of(directory_of(target), error);
  if (error) return nullptr;  // no directory: no temporary file either
  return [file, temp_directory](const std::filesystem::path& name) {
    if (!platform::same_name(name.filename(), LOGO_TEMP_FILE)) return;
    std::error_code unknown;
    if (platform::id_of(directory_of(name), unknown) == temp_directory &&
        !unknown)
      throw Error(Step::kCheck, file, Refusal::temporary_file_name);
  };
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

// Refuses, before anything is created, a file that the rename cannot
// replace (read-only, on Windows), whatever rights the process has: one
// that cannot be written, refused as its open at `step` would be.
void refuse_unless_replaceable(const platform::Permissions& permissions,
                               const std::filesystem::path& file,
                               Step step = Step::kOpenInput) {
  if (!platform::can_replace(permissions))
    throw Error(step, file, std::make_error_code(std::errc::permission_denied));
}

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

// Tells `notice`, if any, that `file`, in place, lacks some of its
// permissions, if it does.
void tell(const PermissionsNotice& notice, const std::filesystem::path& file,
          std::error_code lost) {
  if (lost && notice) notice({file, lost});
}

void check(std::error_code error, Step step,
           const std::filesystem::path& file) {
  if (error) throw Error(step, file, error);
}

}  // namespace

DirectoryLockHolder::DirectoryLockHolder(const std::filesystem::path& file)
    : directory_(directory_of(file)) {
  {
    std::lock_guard<std::mutex> guard(held_locks.mutex);
    auto held = held_locks.find(directory_);
    if (held != held_locks.locks.end()) {
      ++held->holders;
      return;
    }
  }
  // Waited for outside the table's mutex: another thread may hold it.
  auto lock = std::make_unique<platform::DirectoryLock>(directory_, file);
  std::lock_guard<std::mutex> guard(held_locks.mutex);
  held_locks.locks.push_back(
      {std::this_thread::get_id(), directory_, std::move(lock), 1});
}

DirectoryLockHolder::~DirectoryLockHolder() {
  std::unique_ptr<platform::DirectoryLock> released;  // dropped unlocked
  std::lock_guard<std::mutex> guard(held_locks.mutex);
  auto held = held_locks.find(directory_);
  if (held != held_locks.locks.end() && --held->holders == 0) {
    released = std::move(held->lock);
    held_locks.locks.erase(held);
  }
}

WrittenHeader write_header_file(const std::filesystem::path& image,
                                const std::filesystem::path& header,
                                const PermissionsNotice& notice) {
  DirectoryLockHolder lock(image);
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
                          refusal_of_temporary_file(image, image))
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
                            refusal_of_temporary_file(header, image));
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
    written.lock_ = out.file.lock(header);
    if (out.file.link_count(error) != 0 || error) break;
    if (attempt == kOpenAttempts)
      throw Error(Step::kOpenOutput, header,
                  std::make_error_code(std::errc::no_such_file_or_directory));
  }
  written.directory_ = out.directory;
  written.name_ = out.name;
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
  if (!error && old_size == 0) out.directory.sync(out.file, error);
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

// The directory of `name` as given, where a file replaces it: `opened`'s
// own, unless a link led elsewhere.
platform::Directory directory_of_name(const std::filesystem::path& name,
                                      const OpenedFile& opened) {
  return opened.through_link ? open_directory_of(name, Step::kOpenInput)
                             : opened.directory;
}

void cut_header(const std::filesystem::path& image,
                const PermissionsNotice& notice) {
  DirectoryLockHolder lock(image);
  refuse_temporary_name(image);
  OpenedFile opened =
      open_regular_file(image, Access::kReadWrite, Step::kOpenInput,
                        refusal_of_temporary_file(image, image));
  platform::File& in = opened.file;
  platform::Permissions permissions =
      permissions_of(in, image, Step::kOpenInput);
  refuse_unless_replaceable(permissions, image);
  const platform::FileId image_id = id_of(in, image, Step::kOpenInput);
  TempFile body =
      TempFile::create(directory_of_name(image, opened), temp_file_for(image),
                       permissions, {image_id});
  std::error_code unflushed = discard_on_error(body, [&] {
    std::error_code error;
    in.seek(LOGO_HEADER_SIZE, error);
    check(error, Step::kRead, image);
    copy_rest(in, image, body);
    in = platform::File();  // closed before the rename: Windows needs it
    return body.keep(image);
  });
  tell(notice, image, body.permissions_lost());
  check(unflushed, Step::kFlushReplaced, image);
}

void join_files(const std::filesystem::path& first,
                const std::filesystem::path& second,
                const BeforeCopy& before_copy,
                const PermissionsNotice& notice) {
  DirectoryLockHolder lock(second);
  const std::filesystem::path* names[] = {&first, &second};
  for (const std::filesystem::path* name : names) refuse_temporary_name(*name);
  // Both inputs are checked before anything is created.
  OpenedFile opened[2];
  platform::File* inputs[2];
  std::vector<platform::FileId> ids;
  for (int index = 0; index < 2; ++index) {
    opened[index] =
        open_regular_file(*names[index], Access::kRead, Step::kOpenInput,
                          refusal_of_temporary_file(*names[index], second));
    inputs[index] = &opened[index].file;
    ids.push_back(id_of(*inputs[index], *names[index], Step::kOpenInput));
  }
  if (ids[0] == ids[1]) throw Error(Step::kCheck, second, Refusal::same_file);
  const platform::Directory first_directory =
      directory_of_name(first, opened[0]);

  platform::Permissions replaced =
      permissions_of(*inputs[1], second, Step::kOpenInput);
  refuse_unless_replaceable(replaced, second, Step::kOpenOutput);
  TempFile merged = TempFile::create(directory_of_name(second, opened[1]),
                                     temp_file_for(second), replaced, ids);
  std::error_code unflushed = discard_on_error(merged, [&] {
    for (int index = 0; index < 2; ++index) {
      if (before_copy) before_copy(index, *names[index]);
      copy_rest(*inputs[index], *names[index], merged);
      *inputs[index] = platform::File();
    }
    return merged.keep(second);
  });
  tell(notice, second, merged.permissions_lost());

  // Only once the result is on disk may the first file go; a power cut
  // before that leaves both inputs as they were. Once the result is in
  // place, it goes whatever the flush said: the merge is done.
  std::error_code error;
  first_directory.remove(first.filename(), error);
  if (error) {
    Error failure(Step::kRemove, first, error);
    if (unflushed) failure.set_unflushed(second, unflushed);
    throw failure;
  }
  error = merged.flush(first_directory);
  check(unflushed ? unflushed : error, Step::kFlushReplaced, second);
}

void split_image(const std::filesystem::path& image,
                 const std::filesystem::path& header,
                 const PermissionsNotice& notice) {
  DirectoryLockHolder lock(image);  // for both steps
  WrittenHeader written = write_header_file(image, header, notice);
  try {
    cut_header(image, notice);
  } catch (Error& error) {
    // Not done: no header file that the split created stays.
    if (error.step() != Step::kFlushReplaced) {
      if (std::error_code left = written.discard())
        error.set_leftover(written.name(), left);
    }
    throw;
  }
}

void remove_temporary_files_on_interrupt() {
  platform::turn_on_removal_on_interrupt();
}

void merge_files(const std::filesystem::path& first,
                 const std::filesystem::path& second,
                 const PermissionsNotice& notice) {
  join_files(first, second, nullptr, notice);
}

}  // namespace parse_logo_bin
