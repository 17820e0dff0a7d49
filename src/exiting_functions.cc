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
  SayLockWaits say;
  try {
    return create_header_file(image_file, header_file, say_not_given, lock);
  } catch (const Error& error) {
    fatal(error, image_file, header_file);
  }
}

void create_logo_header_file(const char* image_file, const char* header_file) {
  SayLockWaits say;  // for the wait for the lock too
  DirectoryLockHolder lock(image_file);
  create_header_file_or_exit(image_file, header_file, lock);
}

void remove_header_info_or_exit(const char* file, WrittenHeader* header,
                                const DirectoryLockHolder& lock) {
  SayLockWaits say;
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
    print_failure(Error(Error::Step::kFlushReplaced, file, unflushed), file,
                  file);
}

void remove_header_info_from_file(const char* file) {
  SayLockWaits say;  // for the wait for the lock too
  DirectoryLockHolder lock(file);
  remove_header_info_or_exit(file, nullptr, lock);
}

void merge(const char* first_file, const char* second_file) {
  SayLockWaits say;
  auto notice = [](int index, const std::filesystem::path& input) {
    // Flushed: seen as the copy starts, even through a pipe.
    print(stdout, messages::kMergeNotice, index, input.string().c_str());
  };
  try {
    merge_files(first_file, second_file, notice, say_not_given);
  } catch (const Error& error) {
    if (error.step() == Error::Step::kOpenInput) {
      // The first file's notice came before the second file was opened,
      // and still does.
      bool second_failed = error.file() == second_file &&
                           std::strcmp(first_file, second_file) != 0;
      if (second_failed) notice(0, first_file);
      fatal(stdout, messages::kMergeCannotOpen, error.file().string().c_str());
    }
    if (temporary_file_refused(error))
      print(stderr, messages::kCannotOpenOutput, error.file().string().c_str());
    // After a failed removal or flush the result is in place, and merge
    // returns.
    fatal_unless_done(error, first_file, second_file);
  }
}

}  // namespace parse_logo_bin
