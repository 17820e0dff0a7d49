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
#include "temp_file.h"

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
// bits and access list), where another user could have put either file under its
// name: the first, another user's private file linked or moved there; the
// second, with bits of that user's choice. The first file's owner, who may
// show its bytes anyway, counts as no other user.
void refuse_if_shown_to_more(const OpenedFile (&inputs)[2],
                             const std::filesystem::path& first,
                             const std::filesystem::path& second,
                             const platform::Permissions& result) {
  const platform::Permissions read =
      permissions_of(inputs[0].file, first, Step::kOpenInput);
  if (!platform::reads_more(result, read)) return;
  if (placed_by_others(inputs[0], first, read.owner))
    throw Error(Step::kCheck, first, Refusal::first_file_placed_by_others);
  if (placed_by_others(inputs[1], second, read.owner))
    throw Error(Step::kCheck, second, Refusal::second_file_placed_by_others);
}

}  // namespace

void merge_files(const std::filesystem::path& first,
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
                          temporary_file_of(*names[index], second));
    inputs[index] = &opened[index].file;
    ids.push_back(id_of(*inputs[index], *names[index], Step::kOpenInput));
  }
  if (ids[0] == ids[1]) throw Error(Step::kCheck, second, Refusal::same_file);
  // The first file locked until it is removed, as a split locks the header
  // file it writes: a split that writes it through a link from another
  // directory waits, then creates it anew, never to see it removed.
  const platform::FileLock first_held = inputs[0]->lock(first);
  std::error_code error;
  if (inputs[0]->link_count(error) == 0 && !error)  // gone while waited for
    throw Error(Step::kOpenInput, first,
                std::make_error_code(std::errc::no_such_file_or_directory));
  const platform::Directory first_directory =
      directory_of_name(first, opened[0]);

  platform::Permissions replaced =
      permissions_of(*inputs[1], second, Step::kOpenInput);
  refuse_unless_replaceable(replaced, second, Step::kOpenOutput);
  refuse_if_shown_to_more(opened, first, second, replaced);
  auto copy_inputs = [&](TempFile& merged) {
    for (int index = 0; index < 2; ++index) {
      if (before_copy) before_copy(index, *names[index]);
      copy_rest(*inputs[index], *names[index], merged);
      *inputs[index] = platform::File();
    }
  };
  Replaced merged =
      replace_file(second, opened[1], replaced, ids, copy_inputs, notice);
  const std::error_code unflushed = merged.unflushed;

  // Only once the result is on disk may the first file go; a power cut
  // before that leaves both inputs as they were. Once the result is in
  // place, it goes whatever the flush said: the merge is done.
  // A link goes, never what it led to; a file, only while its name still
  // leads to the one copied.
  platform::FileId named;
  if (!opened[0].through_link)
    named = first_directory.id_of(first.filename(), error);
  if (!error && (opened[0].through_link || named == ids[0]))
    first_directory.remove(first.filename(), error);
  if (error) {
    Error failure(Step::kRemove, first, error);
    if (unflushed) failure.set_unflushed(second, unflushed);
    throw failure;
  }
  error = merged.file.flush(first_directory);
  check(unflushed ? unflushed : error, Step::kFlushReplaced, second);
}

void merge_files(const std::filesystem::path& first,
                 const std::filesystem::path& second,
                 const PermissionsNotice& notice) {
  merge_files(first, second, nullptr, notice);
}

}  // namespace parse_logo_bin
