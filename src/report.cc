/*
 * Turns the tool's notices and failures into text on standard output or error. Every message goes
 * through print_arguments, which makes standard output binary on the first call, flushes standard
 * output before writing so that earlier progress lines appear first, and flushes the stream
 * afterwards. print_failure chooses the message from the Error's step, or, for a check, from its
 * Refusal, and then names any temporary file that could not be removed. The fatal forms then end
 * the process with status 1.
 */
#include "report.h"

#include <cstdarg>
#include <cstdlib>
#include <string>

#include "messages.h"
#include "platform/console.h"
#include "platform/locks.h"

namespace parse_logo_bin {

namespace {

void print_arguments(std::FILE* stream, const char* format, va_list args) {
  // Once: a program that calls the exiting functions may never have made
  // standard output binary, and a message's own carriage returns must not
  // gain another.
  static const bool binary = (platform::use_binary_standard_output(), true);
  // The comma expression runs use_binary_standard_output() while the static is initialised, which
  // happens once per process; the cast only marks the flag as used.
  static_cast<void>(binary);
  std::fflush(stdout);  // what came before shows before a message on stderr
  std::vfprintf(stream, format, args);
  std::fflush(stream);
}

}  // namespace

// Both print() and fatal() forward their va_list to print_arguments, so they share one path of
// formatting and flushing.
void print(std::FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_arguments(stream, format, args);
  va_end(args);
}

void fatal(std::FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_arguments(stream, format, args);
  va_end(args);
  // By now both streams have been flushed, so nothing is waiting in a buffer at exit.
  std::exit(1);
}

namespace {

// For every step except kCheck, the message names the file, adding the system's reason for read,
// write, replace, remove and flush failures. kCheck falls through to the Refusal switch below.
void print_message(const Error& error, const char* first, const char* second) {
  const std::string file = error.file().string();
  const std::string reason = error.code().message();
  switch (error.step()) {
    case Error::Step::kOpenInput:
      print(stderr, messages::kCannotOpen, file.c_str());
      return;
    case Error::Step::kOpenOutput:
      print(stderr, messages::kCannotOpenOutput, file.c_str());
      return;
    case Error::Step::kRead:
      print(stderr, messages::kCannotRead, file.c_str(), reason.c_str());
      return;
    case Error::Step::kWrite:
      print(stderr, messages::kCannotWrite, file.c_str(), reason.c_str());
      return;
    case Error::Step::kReplace:
      print(stderr, messages::kCannotReplace, file.c_str(), reason.c_str());
      return;
    case Error::Step::kRemove:
      print(stderr, messages::kCannotRemove, file.c_str(), reason.c_str());
      return;
    case Error::Step::kFlushReplaced:
      print(stderr, messages::kNotFlushed, file.c_str(), reason.c_str());
      return;
    case Error::Step::kCheck:
      break;
  }
  // Only kCheck errors reach this switch, and their code value is read as a Refusal. same_file
  // names both `first` and `second`, and second_file_placed_by_others also names `first`.
  switch (static_cast<Refusal>(error.code().value())) {
    case Refusal::image_too_short:
      // The message states LOGO_HEADER_SIZE as the size the image falls short of.
      print(stderr, messages::kTooShort, file.c_str(), LOGO_HEADER_SIZE);
      return;
    case Refusal::not_a_regular_file:
      print(stderr, messages::kNotRegular, file.c_str());
      return;
    case Refusal::same_file:
      print(stderr, messages::kSameFile, first, second);
      return;
    case Refusal::temporary_file_name:
      print(stderr, messages::kTemporaryName, file.c_str());
      return;
    case Refusal::untrusted_link:
      print(stderr, messages::kUntrustedLink, file.c_str());
      return;
    case Refusal::link_in_shared_directory:
      print(stderr, messages::kLinkInSharedDirectory, file.c_str());
      return;
    case Refusal::header_file_of_another_user:
      print(stderr, messages::kHeaderOfAnotherUser, file.c_str());
      return;
    case Refusal::untrusted_hard_link:
      print(stderr, messages::kUntrustedHardLink, file.c_str());
      return;
    case Refusal::readable_by_more_users:
      print(stderr, messages::kReadableByMoreUsers, file.c_str());
      return;
    case Refusal::first_file_placed_by_others:
      print(stderr, messages::kFirstFilePlacedByOthers, file.c_str());
      return;
    case Refusal::second_file_placed_by_others:
      print(stderr, messages::kSecondFilePlacedByOthers, file.c_str(), first);
      return;
    case Refusal::image_replaced:
      print(stderr, messages::kImageReplaced, file.c_str());
      return;
    case Refusal::temporary_file_in_the_way:
      print(stderr, messages::kTemporaryInTheWay, file.c_str());
      return;
    case Refusal::temporary_file_of_another_user:
      print(stderr, messages::kTemporaryOfAnotherUser, file.c_str());
      return;
    case Refusal::temporary_file_shut_to_its_owner:
      print(stderr, messages::kTemporaryShutToItsOwner, file.c_str());
      return;
  }
}

}  // namespace

void print_failure(const Error& error, const char* first, const char* second) {
  print_message(error, first, second);
  print_left_behind(error);
}

void print_left_behind(const Error& error) {
  // An empty leftover path means every temporary file was removed or none was made, so nothing
  // more is printed.
  if (!error.leftover().empty()) {
    print(stderr, messages::kCannotRemove, error.leftover().string().c_str(),
          error.leftover_code().message().c_str());
  }
}

void fatal(const Error& error, const char* first, const char* second) {
  print_failure(error, first, second);
  std::exit(1);
}

void say_lock_wait(const platform::LockWait& wait) {
  const std::string file = wait.file.string();
  // When wait.holder is positive, the message names it along with wait.user; otherwise only the
  // file is named.
  if (wait.holder > 0) {
    print(stderr, messages::kWaitingForLock, file.c_str(), wait.holder,
          wait.user.c_str());
  } else {
    print(stderr, messages::kWaitingForLockOfAnother, file.c_str());
  }
}

}  // namespace parse_logo_bin
