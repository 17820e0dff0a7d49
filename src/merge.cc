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
#include "platform/interrupts.h"
#include "replace.h"
#include "temp_file.h"

namespace parse_logo_bin {
namespace {

using Access = platform::File::Access;
using Step = Error::Step;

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
  const platform::Directory first_directory =
      directory_of_name(first, opened[0]);

  platform::Permissions replaced =
      permissions_of(*inputs[1], second, Step::kOpenInput);
  refuse_unless_replaceable(replaced, second, Step::kOpenOutput);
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
  std::error_code error;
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
