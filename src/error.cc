/*
 * Turns the tool's refusals into error codes of their own category, and builds the message of
 * Error: the verb for the failed step and the quoted file, followed by any file left unremoved or
 * left unflushed.
 */
#include <string>

#include "parse_logo_bin.hpp"

namespace parse_logo_bin {
namespace {

// The category that make_error_code() gives to Refusal values.
class RefusalCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "parse_logo_bin"; }

  // The header size is put into the text as digits by std::to_string.
  std::string message(int value) const override {
    switch (static_cast<Refusal>(value)) {
      case Refusal::image_too_short:
        return "shorter than its " + std::to_string(LOGO_HEADER_SIZE) +
               "-byte header";
      case Refusal::not_a_regular_file:
        return "not a regular file";
      case Refusal::same_file:
        return "the same file as the other one given";
      case Refusal::temporary_file_name:
        return "named as the temporary file";
      case Refusal::untrusted_link:
        return "a symbolic link of another user";
      case Refusal::temporary_file_in_the_way:
        return "not a regular file, in the way of the temporary file";
      case Refusal::temporary_file_of_another_user:
        return "another user's temporary file, which may be in use";
      case Refusal::link_in_shared_directory:
        return "a symbolic link in a directory that other users can change";
      case Refusal::untrusted_hard_link:
        return "a file with more than one name, which another user could "
               "have made";
      case Refusal::readable_by_more_users:
        return "readable by users who cannot read the image";
      case Refusal::header_file_of_another_user:
        return "another user's header file";
      case Refusal::first_file_placed_by_others:
        return "a file that another user could have put there, which the "
               "merge would show to users who cannot read it";
      case Refusal::image_replaced:
        return "replaced since its header was read";
      case Refusal::second_file_placed_by_others:
        return "a file that another user could have put there, whose bits "
               "would show the first file to users who cannot read it";
      case Refusal::temporary_file_shut_to_its_owner:
        return "a temporary file that its owner cannot read, which may be in "
               "use";
    }
    // Reached by an int that names no Refusal, since any int can be cast to the enum.
    return "unknown refusal";
  }
};

// Both opens share one verb, and kCheck makes the message read as a refusal.
const char* verb_of(Error::Step step) {
  switch (step) {
    case Error::Step::kOpenInput:
    case Error::Step::kOpenOutput:
      return "couldn't open";
    case Error::Step::kRead:
      return "couldn't read";
    case Error::Step::kWrite:
      return "couldn't write";
    case Error::Step::kReplace:
      return "couldn't replace";
    case Error::Step::kRemove:
      return "couldn't remove";
    case Error::Step::kCheck:
      return "refused";
    case Error::Step::kFlushReplaced:
      return "replaced, but couldn't flush";
  }
  return "failed on";
}

}  // namespace

const std::error_category& refusal_category() noexcept {
  // Function-local static: every code of this category points to the same object, which
  // error_category equality compares by address.
  static const RefusalCategory category;
  return category;
}

std::error_code make_error_code(Refusal refusal) noexcept {
  return {static_cast<int>(refusal), refusal_category()};
}

// The base builds its message from this prefix and the code; a copy is kept in what_ so that the
// set_ methods can append to it.
Error::Error(Step step, std::filesystem::path file, std::error_code code)
    : std::system_error(
          code, std::string(verb_of(step)) + " \"" + file.string() + "\""),
      step_(step),
      file_(std::move(file)),
      what_(std::system_error::what()) {}

// A second call replaces the recorded file and code but appends another clause to the message.
void Error::set_leftover(std::filesystem::path file, std::error_code code) {
  leftover_ = std::move(file);
  leftover_code_ = code;
  what_ +=
      "; couldn't remove \"" + leftover_.string() + "\": " + code.message();
}

// Like set_leftover(), for a file that was replaced but could not be flushed.
void Error::set_unflushed(std::filesystem::path file, std::error_code code) {
  unflushed_ = std::move(file);
  unflushed_code_ = code;
  what_ += "; replaced, but couldn't flush \"" + unflushed_.string() +
           "\": " + code.message();
}

}  // namespace parse_logo_bin
