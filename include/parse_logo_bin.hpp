// parse_logo_bin: split a logo image into its header and its body, and join
// them back.
//
// A logo image is a binary file whose first LOGO_HEADER_SIZE bytes are its
// header and whose remaining bytes are its body; neither is interpreted.
//
// A file that is replaced (the image, or merge's second file) keeps its full
// content until then: the new content is written into LOGO_TEMP_FILE beside
// it, flushed to disk and renamed onto it in one step, and the directory is
// flushed before the operation returns. Operations in one directory wait for
// each other, across processes (in a directory that cannot be read, on the
// file replaced). File names are relative to the working directory; where
// they ignore case (Windows), so does the refusal of LOGO_TEMP_FILE.
//
// Every function here may be called from any number of threads at once.
// Operations in different directories run in parallel; in one directory
// they run one after another, as those of two processes do: each holds a
// lock on the directory (flock on POSIX, a named mutex on Windows) while it
// works. A child forked without exec while an operation runs keeps that
// lock through its copy of the descriptor, and later operations in that
// directory wait for it; the descriptors are close-on-exec, so a child that
// execs lets go of it.
//
// split_image() and merge_files() leave no trace on the process: they
// install no signal or console handler, register nothing at exit, change
// no signal mask (once remove_temporary_files_on_interrupt() is called,
// they block the interrupt signals in their thread for a moment, and
// restore the mask) and touch no standard descriptor. A LOGO_TEMP_FILE left
// by a process killed in the middle of an operation is harmless: the next
// operation in that directory removes it first.
//
// Two kinds of functions do the work:
// - split_image() and merge_files() report a failure by throwing Error and
//   never print; after a failure every file is as it was, and the caller
//   can go on.
// - create_logo_header_file(), remove_header_info_from_file() and merge()
//   are the tool's own steps: they print their notices and, on a failure,
//   one message, and end the process with status 1.
#ifndef PARSE_LOGO_BIN_HPP
#define PARSE_LOGO_BIN_HPP

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <type_traits>

namespace parse_logo_bin {

inline constexpr std::size_t LOGO_HEADER_SIZE = 16;

inline constexpr char LOGO_IMAGE_FILE[] = "logo_no_compressed.bin";
inline constexpr char LOGO_HEADER_FILE[] = "logo_no_compressed_header.bin";
inline constexpr char LOGO_TEMP_FILE[] = "logo_temp.bin";

// The reasons for which an operation refuses its files before it changes
// any, in their own error category ("parse_logo_bin").
enum class Refusal {
  image_too_short = 1,  // an image shorter than its header
  not_a_regular_file,   // a FIFO, a device, a socket, a directory
  same_file,            // two names given for one file
  temporary_file_name,  // a file named LOGO_TEMP_FILE, or led to it
  untrusted_link,       // a symbolic link of another user than the one who
                        // runs the process, or root
  temporary_file_in_the_way,  // LOGO_TEMP_FILE is a directory or another
                              // file that is not a regular one
};
const std::error_category& refusal_category() noexcept;
std::error_code make_error_code(Refusal refusal) noexcept;

// A failed operation: code() is the reason (the system's, such as
// std::errc::no_such_file_or_directory, or a Refusal), file() the file
// concerned, and what() names both.
class Error : public std::system_error {
 public:
  // What was being done to file() when it failed.
  enum class Step {
    kOpenInput,   // opening a file to read it
    kOpenOutput,  // opening or creating a file to write it
    kRead,
    kWrite,    // writing, flushing or closing a file written
    kReplace,  // renaming onto the file: it still holds its old content
    kRemove,   // removing merge's first file, once the result is in place
    kCheck,    // the file was refused before anything changed (a Refusal)
    // The operation is done: file() holds its new content (the image its
    // body, merge's second file the merged files), and merge's first file
    // is removed. Only the flush that makes that survive a power cut
    // failed. Do not run the operation again.
    kFlushReplaced,
  };

  Error(Step step, std::filesystem::path file, std::error_code code);

  Step step() const noexcept { return step_; }
  const std::filesystem::path& file() const noexcept { return file_; }

  // After a failure, the temporary file that could not be removed either,
  // and why; an empty path when there is none. It stays on disk, and the
  // next operation in its directory removes it.
  const std::filesystem::path& leftover() const noexcept { return leftover_; }
  std::error_code leftover_code() const noexcept { return leftover_code_; }
  void set_leftover(std::filesystem::path file, std::error_code code);

  // With Step::kRemove: why the flush of the merge's result failed as well,
  // if it did (the result is in place, but may not survive a power cut);
  // else empty.
  std::error_code unflushed_code() const noexcept { return unflushed_code_; }
  void set_unflushed(std::filesystem::path file, std::error_code code);
  const std::filesystem::path& unflushed() const noexcept { return unflushed_; }

  const char* what() const noexcept override { return what_.c_str(); }

 private:
  Step step_;
  std::filesystem::path file_;
  std::filesystem::path leftover_;
  std::error_code leftover_code_;
  std::filesystem::path unflushed_;
  std::error_code unflushed_code_;
  std::string what_;
};

// Splits `image` into its header, written into `header`, and its body, which
// replaces `image`: the tool's whole run. The header file is rewritten in
// place (a symbolic link there is followed) and flushed to disk before the
// image is replaced; once this returns, both are on disk. An image shorter
// than its header, or that is not a regular file, is refused before any
// file changes, and so is a header file that leads to the image's
// LOGO_TEMP_FILE. Throws Error; the header file may then already hold the
// image's header, and the image is whole; except with
// Error::Step::kFlushReplaced: the split is done, but may not survive a
// power cut (do not split again).
void split_image(const std::filesystem::path& image,
                 const std::filesystem::path& header);

// Stores the bytes of `first` followed by those of `second` under the name
// `second`, then removes `first`: merging the header file and the body left
// by a split rebuilds the whole image. Both must be regular files, and not
// the same file. Once this returns, the result is on disk. Throws Error,
// with both files as they were; or, with Error::Step::kRemove, when only
// the removal of `first` failed, the result in place; or, with
// Error::Step::kFlushReplaced, when the merge is done (`first` removed) but
// may not survive a power cut. Do not merge again after either.
void merge_files(const std::filesystem::path& first,
                 const std::filesystem::path& second);

// Turns on, for the whole process and for good, the removal of the
// temporary files of operations under way (from any thread) when the
// process is interrupted: SIGINT, SIGTERM and SIGHUP on POSIX; Ctrl+C,
// Ctrl+Break and closing the console on Windows. The interrupt then goes on
// to what the program had installed before (by default, the end of the
// process); one the process ignores stays ignored. On POSIX, a handler of
// the program's own is called with the signal's own siginfo_t and context,
// under its own sa_mask, with the three signals blocked until it returns.
// From then on, each operation blocks the three signals in its thread for
// the moment it creates, renames or removes its temporary file, and an
// interrupt handled on another thread (on Windows, the console's own) waits
// for such moments to pass and holds back the others, so that no file is
// created after the removal; a second interrupt waits for the first one's
// removals. For programs that end on an interrupt, once, at their start,
// before any operation: the commands do. A program that handles interrupts
// itself and goes on should not: the files of the operations under way
// would be removed from under them, and on Windows, which cannot tell that
// the process goes on, the operations would wait for good at their next
// temporary file. The exiting functions below do not turn it on either,
// for the same reason.
void remove_temporary_files_on_interrupt();

// Copies the first LOGO_HEADER_SIZE bytes of `image_file` into
// `header_file`, which is rewritten in place (a symbolic link there is
// followed). The image is left unchanged; one shorter than its header is
// refused before `header_file` is touched. Exits with status 1 on a failure.
void create_logo_header_file(const char* image_file, const char* header_file);

// Rewrites `file` without its first LOGO_HEADER_SIZE bytes. The file keeps
// its full content until the rewritten one replaces it. Exits with status 1
// on a failure.
void remove_header_info_from_file(const char* file);

// Joins `first_file` and `second_file` into one file stored under the second
// name, then deletes the first. Merging the header file and the body left by
// a split rebuilds the whole image. Prints "merge file0_name:<first>" and
// "merge file1_name:<second>" to standard output, with no line end. Exits
// with status 1 on a failure, except when only the deletion of the first
// file fails: that is reported and merge returns.
void merge(const char* first_file, const char* second_file);

}  // namespace parse_logo_bin

namespace std {
template <>
struct is_error_code_enum<parse_logo_bin::Refusal> : true_type {};
}  // namespace std

#endif  // PARSE_LOGO_BIN_HPP
