// parse_logo_bin: split a logo image into its header and its body, and join
// them back.
//
// A logo image is a binary file whose first LOGO_HEADER_SIZE bytes are its
// header and whose remaining bytes are its body; neither is interpreted.
//
// What the operations promise about the files is what the commands promise,
// written once in their manual: the GUARANTEES of parse_logo_bin(1) (a file
// replaced keeps its full content until one flushed rename; power cuts;
// locks between runs, and the waits for them; drop boxes; leases; which
// links are followed, which existing header files are written and which
// inputs are merged; the owner, group, bits and access list given to what
// is written; directories moved mid-run; how Windows differs), what a
// failure leaves under its EXIT STATUS, and the refusals under its
// DIAGNOSTICS. In the sources: docs/parse_logo_bin.1.md. The comments
// below give each function's own contract.
//
// Threads. Every function here may be called from any number of threads at
// once. Operations in different directories run in parallel; in one
// directory they run one after another, as those of two processes do. A
// child forked without exec while an operation runs keeps its lock through
// its copy of the descriptor, and later operations in that directory wait
// for it; the descriptors are close-on-exec, so a child that execs lets go.
// split_image() and merge_files() wait for a lock without a word; the
// exiting functions below, as the commands, say on standard error when they
// have waited about a second.
//
// The process. split_image() and merge_files() install no signal or console
// handler, register nothing at exit, change no signal mask (but see
// remove_temporary_files_on_interrupt()) and touch no standard descriptor.
// One limit (POSIX): a file they open takes the lowest free descriptor and
// is moved above 2 just after, so in a program that has closed descriptor 0,
// 1 or 2, the file (the image, the header file, LOGO_TEMP_FILE) is that
// descriptor for a moment, and a thread that writes to it then writes into
// the file. Such a program opens /dev/null onto its closed standard
// descriptors first, as the commands do.
//
// Two kinds of functions do the work:
// - split_image() and merge_files() report a failure by throwing Error and
//   never print, and the caller can go on; see each, and Error::step().
// - create_logo_header_file(), remove_header_info_from_file() and merge()
//   are the tool's own steps: they print their notices and, on a failure,
//   its message, and end the process with status 1; except where the work
//   is done and only its last part failed (see each): they print that and
//   return.
#ifndef PARSE_LOGO_BIN_HPP
#define PARSE_LOGO_BIN_HPP

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <type_traits>

namespace parse_logo_bin {

inline constexpr std::size_t LOGO_HEADER_SIZE = 16;

inline constexpr char LOGO_IMAGE_FILE[] = "logo_no_compressed.bin";
inline constexpr char LOGO_HEADER_FILE[] = "logo_no_compressed_header.bin";
inline constexpr char LOGO_TEMP_FILE[] = "logo_temp.bin";

// The reasons for which an operation refuses a file before it changes it,
// in their own error category ("parse_logo_bin").
enum class Refusal {
  image_too_short = 1,  // an image shorter than its header
  not_a_regular_file,   // a FIFO, a device, a socket, a directory
  same_file,            // two names given for one file
  temporary_file_name,  // a file named LOGO_TEMP_FILE, or one whose links
                        // lead to the operation's own LOGO_TEMP_FILE
  untrusted_link,       // a symbolic link that belongs neither to the user
                        // who runs the process nor to root
  temporary_file_in_the_way,       // a directory, a FIFO, a device or a socket
                                   // at LOGO_TEMP_FILE's name: left as it is
  temporary_file_of_another_user,  // a LOGO_TEMP_FILE that this user cannot
                                   // open, which may be in use by another
                                   // user's run: left as it is
  link_in_shared_directory,     // a symbolic link in a directory where
                                // another user could have put it
  untrusted_hard_link,          // an existing header file with more than one
                                // name, which another user could have made
  readable_by_more_users,       // an existing header file that users who may
                                // not read the image may read
  header_file_of_another_user,  // an existing header file that belongs
                                // neither to the user who runs the process
                                // nor, when root runs it, to the image's
                                // owner
  first_file_placed_by_others,  // merge's first file, which another user
                                // could have put under its name, into a
                                // result that users who cannot read it
                                // could read
  image_replaced,  // an image that another file took the name of between
                   // the split's two steps: left as it is
  temporary_file_shut_to_its_owner,  // a LOGO_TEMP_FILE of the user who runs
                                     // the process, with one name, which its
                                     // bits (but 0000) keep that user from
                                     // opening, and which may be in use by
                                     // another run: left as it is
  second_file_placed_by_others,  // merge's second file, which another user
                                 // could have put under its name, where
                                 // users who cannot read the first file
                                 // could read the result
};
const std::error_category& refusal_category() noexcept;
std::error_code make_error_code(Refusal refusal) noexcept;

// A failed operation: code() is the reason (the system's, such as
// std::errc::no_such_file_or_directory, or a Refusal), file() the file
// concerned (for the refusals of links, the link met on the way), and
// what() names both.
class Error : public std::system_error {
 public:
  // What was being done to file() when it failed.
  enum class Step {
    // A directory given where a file is to be opened is refused with the
    // step of its open and Refusal::not_a_regular_file.
    kOpenInput,   // opening a file to read it
    kOpenOutput,  // opening or creating a file to write it
    kRead,
    kWrite,    // writing, flushing or closing a file written
    kReplace,  // renaming onto the file: it still holds its old content
    kRemove,   // removing merge's first file, once the result is in place
    // The file was refused (a Refusal) before it changed. Nothing else
    // changed either, but in a split's second step, where a header file
    // that was there holds the new header by then (one the split created
    // is removed): Refusal::temporary_file_in_the_way,
    // Refusal::temporary_file_of_another_user,
    // Refusal::temporary_file_shut_to_its_owner and Refusal::image_replaced
    // come there.
    kCheck,
    // The operation is done: file() holds its new content (the image its
    // body, merge's second file the merged files), and merge's first file
    // is removed. Only the flush that makes that survive a power cut
    // failed. Do not run the operation again.
    kFlushReplaced,
  };

  Error(Step step, std::filesystem::path file, std::error_code code);

  Step step() const noexcept { return step_; }
  const std::filesystem::path& file() const noexcept { return file_; }

  // After a failure, a file that the operation created and could not remove
  // either, or could not tell from a file put under its name since, and
  // why; an empty path when there is none. It stays on disk: a
  // LOGO_TEMP_FILE until the next operation in its directory that gets as
  // far as creating its own, a new header file until it is removed.
  const std::filesystem::path& leftover() const noexcept { return leftover_; }
  std::error_code leftover_code() const noexcept { return leftover_code_; }
  void set_leftover(std::filesystem::path file, std::error_code code);

  // With Step::kRemove: the merge's result and why its flush failed as
  // well, if it did (the result is in place, but may not survive a power
  // cut); else an empty path and code.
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

// A file that an operation wrote, and could not give all of the owner, group,
// permission bits and access list that it meant to (a failing fchown, fchmod
// or access-list call; a file server that squashes root; what is meant is in
// parse_logo_bin(1), under Other users). The file is left narrower, never
// wider. Not a failure: the operation goes on, and is done unless it fails
// later for another reason. `code` is the system's reason.
struct PermissionsNotGiven {
  std::filesystem::path file;
  std::error_code code;
};
// Called, where given, with each such file once it is in place: the header
// file once written, the replaced file once renamed onto.
using PermissionsNotice = std::function<void(const PermissionsNotGiven&)>;

// Splits `image` into its header, written into `header`, and its body, which
// replaces `image`: the tool's whole run, with its refusals (of links, and
// of an existing header file that another user owns or could have named, or
// that shows more users the image's bytes; and, in the second step, of a
// file put under the image's name since its header was read). Once this
// returns, both are on disk. Throws Error, and the image is then whole: a
// failure, in either step, removes a header file that this call created
// (one that was there may already begin with the new header);
// Error::leftover() names the header file where that removal failed. Except
// with Error::Step::kFlushReplaced: the split is done, but may not survive a
// power cut (do not split again). `notice`, if given, is called for each file (the
// header file, the image) that lacks some of what it was meant to get
// (PermissionsNotGiven).
void split_image(const std::filesystem::path& image,
                 const std::filesystem::path& header,
                 const PermissionsNotice& notice = nullptr);

// Stores the bytes of `first` followed by those of `second` under the name
// `second`, then removes `first`: rebuild_logo_image's whole run, with its
// refusals (rebuild_logo_image(1): among them, of inputs that another user
// could have put under their names where the result would show `first` to
// users who cannot read it). Merging the header file and the body left by a
// split rebuilds the whole image. Once this returns, the result
// is on disk. Throws Error, with both files as they were; except with
// Error::Step::kRemove, when the removal of `first` failed, the result in
// place (Error::unflushed_code() says whether its flush failed too), and
// with Error::Step::kFlushReplaced, when the merge is done (`first`
// removed) but may not survive a power cut. Do not merge again after
// either. `notice`, as for split_image(), is called for the result.
void merge_files(const std::filesystem::path& first,
                 const std::filesystem::path& second,
                 const PermissionsNotice& notice = nullptr);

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

// Copies the first LOGO_HEADER_SIZE bytes of `image_file` into `header_file`,
// which is rewritten in place or created, with split_image()'s refusals. The
// image is left unchanged; one shorter than its header is refused before
// `header_file` is touched. Exits with status 1 on a failure, after removing
// a header file that it created. A header file that lacks some of what it was
// meant to get (PermissionsNotGiven) is said in one line, and it returns.
void create_logo_header_file(const char* image_file, const char* header_file);

// Rewrites `file` without its first LOGO_HEADER_SIZE bytes, whatever it
// holds: a file shorter than that is emptied (the tool refuses such an image
// in create_logo_header_file(), before either step). The file keeps its full
// content until the rewritten one replaces it; a symbolic link there is read
// through and replaced by a regular file, the file it led to left whole
// (one that leads to LOGO_TEMP_FILE in `file`'s directory is refused).
// Exits with status 1 on a failure, leaving a header file that
// create_logo_header_file() wrote (the tool itself removes one that it
// created); except when only the flush after the rename failed: that is
// reported, and it returns (the file holds its new content; do not call it
// again). A file that lacks some of what it was meant to get is said in one
// line.
void remove_header_info_from_file(const char* file);

// Joins `first_file` and `second_file` into one file stored under the second
// name, then deletes the first. Merging the header file and the body left by
// a split rebuilds the whole image. Prints "merge file0_name:<first>" and
// "merge file1_name:<second>" to standard output as it starts copying each,
// with no line end. Exits with status 1 on a failure, both files as they
// were; except when the result is in place and only the deletion of the
// first file, or a flush after the rename, failed (or both): that is
// reported, and merge returns. A result that lacks some of what it was meant
// to get is said in one line.
void merge(const char* first_file, const char* second_file);

}  // namespace parse_logo_bin

namespace std {
template <>
struct is_error_code_enum<parse_logo_bin::Refusal> : true_type {};
}  // namespace std

#endif  // PARSE_LOGO_BIN_HPP
