// The tool's operations as the program and older callers know them: each prints
// its notices and, on a failure, its message, and ends the process with
// status 1. The work is done by the core (operations.h).
#include "exiting_functions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "messages.h"
#include "operations.h"
#include "parse_logo_bin.hpp"
#include "report.h"

namespace parse_logo_bin {
namespace {

// Whether the temporary file could not be made for what stands at its name:
// said as a failed open of it is, and then why.
bool temporary_file_refused(const Error& error) {
  return error.code() == Refusal::temporary_file_in_the_way ||
         error.code() == Refusal::temporary_file_of_another_user ||
         error.code() == Refusal::temporary_file_shut_to_its_owner;
}

// Says on standard error which file lacks some of its permissions.
void say_not_given(const PermissionsNotGiven& file) {
  print(stderr, messages::kPermissionsNotGiven, file.file.string().c_str(),
        file.code.message().c_str());
}

}  // namespace

WrittenHeader create_header_file_or_exit(const char* image_file,
                                         const char* header_file,
                                         const DirectoryLockHolder& lock) {
  try {
    return create_header_file(image_file, header_file, say_not_given, lock);
  } catch (const Error& error) {
    fatal(error, image_file, header_file);
  }
}

void create_logo_header_file(const char* image_file, const char* header_file) {
  DirectoryLockHolder lock(image_file, say_lock_wait);
  create_header_file_or_exit(image_file, header_file, lock);
}

void remove_header_info_or_exit(const char* file, WrittenHeader* header,
                                const DirectoryLockHolder& lock) {
  std::error_code unflushed;
  try {
    unflushed = remove_header_info(file, say_not_given, lock, header);
  } catch (const Error& error) {
    Error::Step step = error.step();
    // Not done: the run leaves no header file that it created.
    std::error_code left;
    if (header) left = header->discard();
    if (step == Error::Step::kOpenInput || step == Error::Step::kOpenOutput) {
      print(stdout, messages::kOpenFailure);
      print_left_behind(error);
    } else {
      if (temporary_file_refused(error)) print(stdout, messages::kOpenFailure);
      print_failure(error, file, file);
    }
    if (left) {
      print(stderr, messages::kCannotRemove, header->name().string().c_str(),
            left.message().c_str());
    }
    std::exit(1);
  }
  // Done, but a power cut may undo it: said, and the run goes on.
  if (unflushed)
    print(stderr, messages::kNotFlushed, file, unflushed.message().c_str());
}

void remove_header_info_from_file(const char* file) {
  DirectoryLockHolder lock(file, say_lock_wait);
  remove_header_info_or_exit(file, nullptr, lock);
}

void merge(const char* first_file, const char* second_file) {
  DirectoryLockHolder lock(second_file, say_lock_wait);
  const char* names[] = {first_file, second_file};
  PendingMerge::Done done;
  try {
    PendingMerge merging(first_file, second_file, lock);
    for (int index = 0; index < 2; ++index) {
      // Flushed: seen as the copy starts, even through a pipe.
      print(stdout, messages::kMergeNotice, index, names[index]);
      merging.copy_input(index);
    }
    done = merging.finish(say_not_given);
  } catch (const Error& error) {
    if (error.step() == Error::Step::kOpenInput) {
      // Both inputs are opened before either is copied; the first file's
      // notice still comes before a failure to open the second, as where
      // they were opened one after the other.
      bool second_failed = error.file() == second_file &&
                           std::strcmp(first_file, second_file) != 0;
      if (second_failed)
        print(stdout, messages::kMergeNotice, 0, first_file);
      fatal(stdout, messages::kMergeCannotOpen, error.file().string().c_str());
    }
    if (temporary_file_refused(error))
      print(stderr, messages::kCannotOpenOutput, error.file().string().c_str());
    fatal(error, first_file, second_file);
  }
  // The result is in place: what is left undone is said, and merge returns,
  // so that nobody runs it again.
  if (done.not_removed) {
    print(stderr, messages::kCannotRemove, first_file,
          done.not_removed.message().c_str());
  }
  if (done.unflushed) {
    print(stderr, messages::kNotFlushed, second_file,
          done.unflushed.message().c_str());
  }
}

}  // namespace parse_logo_bin
