// The merge: both inputs into the second one's place, then the first one
// removed.
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "file_io.h"
#include "operation_checks.h"
#include "operations.h"
#include "parse_logo_bin.hpp"
#include "platform/locks.h"
#include "platform/permissions.h"
#include "replace.h"

namespace parse_logo_bin {
namespace {

using Access = platform::File::Access;
using Step = Error::Step;

// Whether a user other than the runner, root and `trusted` could have put
// `opened` under its name.
bool placed_by_others(const OpenedFile& opened,
                      const std::filesystem::path& name, std::int64_t trusted) {
  std::error_code error;
  bool placed = opened.directory.placed_by_others(opened.name, opened.file,
                                                  trusted, error);
  if (error) throw Error(Step::kOpenInput, name, error);
  return placed;
}

// Refuses to merge the first file into a result that users who cannot read
// it could read (the result takes `result`, the second file's owner, group,
// bits and access list; the first has `read`), where another user could
// have put either file under its name: the first, another user's private
// file linked or moved there; the second, with bits of that user's choice.
// The first file's owner, who may show its bytes anyway, counts as no other
// user.
void refuse_if_shown_to_more(const OpenedFile (&inputs)[2],
                             const std::filesystem::path& first,
                             const std::filesystem::path& second,
                             const platform::Permissions& read,
                             const platform::Permissions& result) {
  if (!platform::reads_more(result, read)) return;
  if (placed_by_others(inputs[0], first, read.owner))
    throw Error(Step::kCheck, first, Refusal::first_file_placed_by_others);
  if (placed_by_others(inputs[1], second, read.owner))
    throw Error(Step::kCheck, second, Refusal::second_file_placed_by_others);
}

}  // namespace

PendingMerge::PendingMerge(const std::filesystem::path& first,
                           const std::filesystem::path& second,
                           const DirectoryLockHolder& lock)
    : names_{first, second} {
  for (const std::filesystem::path& name : names_) refuse_temporary_name(name);
  // Both inputs are checked before anything is created.
  std::vector<platform::FileId> ids;
  for (int index = 0; index < 2; ++index) {
    inputs_[index] =
        open_regular_file(names_[index], Access::kRead, Step::kOpenInput,
                          temporary_file_of(names_[index], second));
    ids.push_back(id_of(inputs_[index].file, names_[index], Step::kOpenInput));
  }
  if (ids[0] == ids[1]) throw Error(Step::kCheck, second, Refusal::same_file);
  first_id_ = ids[0];
  // The first file locked until it is removed, as a split locks the header
  // file it writes: a split that writes it through a link from another
  // directory waits, then creates it anew, never to see it removed.
  first_held_ = lock.lock(inputs_[0].file, first_id_, first);
  std::error_code error;
  if (inputs_[0].file.link_count(error) == 0 && !error)  // gone meanwhile
    throw Error(Step::kOpenInput, first,
                std::make_error_code(std::errc::no_such_file_or_directory));
  first_directory_ = directory_of_name(first, inputs_[0]);

  platform::Permissions replaced =
      permissions_of(inputs_[1].file, second, Step::kOpenInput);
  refuse_unless_replaceable(replaced, second, Step::kOpenOutput);
  const platform::Permissions read =
      permissions_of(inputs_[0].file, first, Step::kOpenInput);
  refuse_if_shown_to_more(inputs_, first, second, read, replaced);
  // A program whose first bytes another user wrote is no longer its
  // owner's: it keeps no set-user-ID or set-group-ID bit.
  if (read.owner != replaced.owner) replaced.mode &= ~std::uint32_t{06000};
  result_.emplace(second, inputs_[1], replaced, ids, lock);
}

void PendingMerge::copy_input(int index) {
  result_->append_rest_of(inputs_[index].file, names_[index]);
  inputs_[index].file = platform::File();  // closed: Windows renames no open file
}

PendingMerge::Done PendingMerge::finish(const PermissionsNotice& notice) {
  Done done;
  done.unflushed = result_->commit(notice);
  // Only once the result is on disk may the first file go; a power cut
  // before that leaves both inputs as they were. Once the result is in
  // place, it goes whatever the flush said: the merge is done.
  // A link goes, never what it led to; a file, only while its name still
  // leads to the one copied.
  const OpenedFile& first = inputs_[0];
  const std::filesystem::path name = names_[0].filename();
  std::error_code error;
  platform::FileId named;
  if (!first.through_link) named = first_directory_.id_of(name, error);
  if (!error && (first.through_link || named == first_id_))
    first_directory_.remove(name, error);
  if (error) {
    done.not_removed = error;
    return done;
  }
  error = result_->flush(first_directory_);
  if (!done.unflushed) done.unflushed = error;
  return done;
}

void merge_files(const std::filesystem::path& first,
                 const std::filesystem::path& second,
                 const PermissionsNotice& notice) {
  DirectoryLockHolder lock(second, /*notice=*/nullptr);
  PendingMerge merge(first, second, lock);
  merge.copy_input(0);
  merge.copy_input(1);
  const PendingMerge::Done done = merge.finish(notice);
  if (done.not_removed) {
    Error failure(Step::kRemove, first, done.not_removed);
    if (done.unflushed) failure.set_unflushed(second, done.unflushed);
    throw failure;
  }
  check(done.unflushed, Step::kFlushReplaced, second);
}

}  // namespace parse_logo_bin
