// parse_logo_bin: split a logo image into its header and its body, and join
// them back.
//
// A logo image is a binary file whose first LOGO_HEADER_SIZE bytes are its
// header and whose remaining bytes are its body; neither is interpreted.
//
// A file that is replaced (the image, or merge's second file) keeps its full
// content until then: the new content is written into LOGO_TEMP_FILE beside
// it, flushed to disk and renamed onto it in one step, and the directory is
// flushed before the operation returns (a directory that cannot be read, a
// drop box, with its whole file system). Once the names are checked, every
// later step (the temporary file, the rename, a removal, the flushes) acts
// in the directory checked, held open, so that a directory moved or
// swapped for a link meanwhile leads none elsewhere; on Windows it is held
// unshared for deletion. File names are relative to the
// working directory; where they ignore case (Windows), so does the refusal
// of LOGO_TEMP_FILE.
//
// Other users (POSIX). A symbolic link anywhere on the way to a file given
// (at its name, a directory in it, or in what a link leads to) is followed
// only where no other user could have put it under that name: it belongs to
// the user who runs the process or to root (else Refusal::untrusted_link), and
// the directory that holds it belongs to that user or to root and may be
// written by no one else (no write bit for its group, which also caps a POSIX
// access list, or for others), or is sticky and the link has no second name
// (else Refusal::link_in_shared_directory). Refused before any file changes,
// so that whoever can write a directory cannot lead an operation to another
// file.
// LOGO_TEMP_FILE and a new header file are created readable and writable by
// their owner, the user who runs the process, alone. Just before the rename,
// LOGO_TEMP_FILE gets the owner and group of the file it replaces where the
// process may give them (root may; another user only a group it is in), then
// that file's permission bits and POSIX access list (or none beyond the bits,
// where it has none). Where the group cannot be given, the group's bits and the
// access list are dropped, never left to the file's other group; as `cp -p`
// does, the set-user-ID bit stays only where the owner is given too, the
// set-group-ID bit only where the owner and the group are. So, run as
// root, the replaced file keeps its owner, group, bits and access list (where a
// call fails, the file is left narrower and PermissionsNotGiven says so; the
// exiting functions print it as one line on standard error); run as
// another user, it becomes that user's, with its bits less the group's unless
// the user is in its group. A new header file, once it holds the whole header,
// gets the same from the image, its bits narrowed by the umask and never a
// set-user-ID, set-group-ID or sticky bit (its access list narrowed alike
// before it is set: at no moment wider), and the image's
// owner and group only when the operation created it under the name given
// (never through a link); an existing header file keeps its own owner and
// permissions, and is refused before any file changes where it belongs neither
// to the user who runs the process nor, when root runs it, to the image's owner
// (Refusal::header_file_of_another_user), where it has more than
// one name and belongs to another user or is in a directory where another
// user could have put a link (the sticky exception aside:
// Refusal::untrusted_hard_link), or where users who may not read the image
// may read it (Refusal::readable_by_more_users: its bits for others where the
// image's do not allow them or the image has an access list, its group's where
// the image's do not allow the same group, or another access list). On Windows
// the links of every account are followed (a junction is refused); a file's
// access list stands in for its owner, group and bits, and is given as above,
// but owners are not; and a read-only file to be replaced is refused before
// anything is created, whatever rights the process has.
//
// Every function here may be called from any number of threads at once.
// Operations in different directories run in parallel; in one directory
// they run one after another, as those of two processes do: each holds a
// lock on the directory (flock on POSIX, a named mutex on Windows) while it
// works, and on POSIX one on the file replaced, under its name (a symbolic
// link there is not locked through). A directory that cannot be read (write
// and search permission only: a drop box) cannot be locked: the lock on the
// file is then the only one, and LOGO_TEMP_FILE is locked from its creation
// until the operation ends, across its rename. So operations on one file
// there still do what they would one after another, to their last step,
// and no two operations there share a temporary file, even on different
// files: a LOGO_TEMP_FILE that cannot be opened to be locked (another
// user's) is refused (Refusal::temporary_file_of_another_user). One of the
// user's own that it cannot open is given its owner's read and write bits
// and removed as a leftover where it has one name and mode 0000; loses that
// name alone (never opened or changed) where it has more than one; and is
// refused otherwise (Refusal::temporary_file_shut_to_its_owner). A child
// forked without exec while an operation runs keeps its lock through its
// copy of the descriptor, and later operations in that directory wait for
// it; the descriptors are close-on-exec, so a child that execs lets go of
// it. A split also locks its header file (POSIX) from its opening until it
// ends, so that splits whose header names lead to one file take turns on
// it. The waits have no bound. split_image() and merge_files() wait
// without a word; the exiting functions below, as the commands, say on
// standard error when they have waited about a second, naming the process
// and user that hold the lock where the system tells.
//
// An open that a file server's lease holds up is tried again, by name,
// every 10 ms until the lease is gone; no open waits in the system, so a
// FIFO put under a name meanwhile is refused, never waited on. The lock is
// kept meanwhile.
//
// split_image() and merge_files() leave no trace on the process: they
// install no signal or console handler, register nothing at exit, change
// no signal mask (once remove_temporary_files_on_interrupt() is called,
// they block the interrupt signals in their thread for a moment, and
// restore the mask) and touch no standard descriptor. A LOGO_TEMP_FILE left
// by a process killed in the middle of an operation is harmless: the next
// operation in that directory that gets as far as creating its own removes
// it first.
//
// Two kinds of functions do the work:
// - split_image() and merge_files() report a failure by throwing Error and
//   never print, and the caller can go on. After a failure the file to be
//   replaced is whole, but a split may already have written the header
//   file; see each function, and Error::step().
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
  temporary_file_name,  // a file named LOGO_TEMP_FILE, or a header file
                        // whose links lead to the image's LOGO_TEMP_FILE
  untrusted_link,       // a symbolic link that belongs neither to the user
                        // who runs the process nor to root
  temporary_file_in_the_way,       // a directory, a FIFO, a device or a socket
                                   // at LOGO_TEMP_FILE's name: left as it is
  temporary_file_of_another_user,  // a LOGO_TEMP_FILE that this user cannot
                                   // open, which may be in use by another
                                   // user's run: left as it is
  link_in_shared_directory,     // a symbolic link in a directory that another
                                // user could have put it in (see above)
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
                                // could read (see merge_files())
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
    // changed either, but for Refusal::temporary_file_in_the_way,
    // Refusal::temporary_file_of_another_user,
    // Refusal::temporary_file_shut_to_its_owner and Refusal::image_replaced
    // in a split: a header file that was there holds the new header by then
    // (one created is removed).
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
  // either, and why; an empty path when there is none. It stays on disk: a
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
// or access-list call; a file server that squashes root): root means to give
// them all, another user the group where it is in it, the bits and the list.
// The file is never wider than meant: what could not be given is left
// narrower. The operation goes on, and is done, unless it fails later for
// another reason. `code` is the system's reason.
struct PermissionsNotGiven {
  std::filesystem::path file;
  std::error_code code;
};
// Called, where given, with each such file once it is in place: the header
// file once written, the replaced file once renamed onto.
using PermissionsNotice = std::function<void(const PermissionsNotGiven&)>;

// Splits `image` into its header, written into `header`, and its body, which
// replaces `image`: the tool's whole run. The header file is rewritten in
// place (never emptied first) or created, and flushed to disk before the
// image is replaced; once this returns, both are on disk. Refused before
// any file changes: an image shorter than its header, or that is not a
// regular file; a header file that is not one, or is the image; and a
// header file whose links lead, at any step, to the image's LOGO_TEMP_FILE
// (that of the image's directory, by whatever path: another directory's
// LOGO_TEMP_FILE is written through). The second step cuts only the file
// whose header was written: another one put under the image's name between
// the steps is refused, left as it is (Refusal::image_replaced). Throws
// Error; the image is then
// whole. A failure, in either step, removes a header file that this call
// created, and may leave one that was there beginning with the image's
// header; Error::leftover() names the header file when that removal failed.
// Except with Error::Step::kFlushReplaced: the split is done, but may not
// survive a power cut (do not split again). `notice`, if given, is called for
// each file (the header file, the image) that could not get all of the owner,
// group, bits and access list meant for it (see PermissionsNotGiven).
void split_image(const std::filesystem::path& image,
                 const std::filesystem::path& header,
                 const PermissionsNotice& notice = nullptr);

// Stores the bytes of `first` followed by those of `second` under the name
// `second`, then removes `first`: merging the header file and the body left by
// a split rebuilds the whole image. A symbolic link at `first` is removed, and
// one at `second` replaced by a regular file; the files they led to are left as
// they were, but for the LOGO_TEMP_FILE of `second`'s directory, removed as a
// leftover. Both must be regular files, and not the same file. The result gets
// `second`'s owner, group, bits and access list, as above. Where users who
// cannot read `first` could read the result (its owner, or its bits, group
// or list, as for Refusal::readable_by_more_users), refused before any file
// changes: a `first` (Refusal::first_file_placed_by_others) or a `second`
// (Refusal::second_file_placed_by_others) that a user other than the one who
// runs the process, root and the owner of `first` could have put under its
// name (its directory may be changed by another user, by the rule above, or
// it has more than one name and another user could have made one). Once
// this returns, the result is on disk. Throws Error, with both files as they
// were; or, with Error::Step::kRemove, when the removal of `first` failed,
// the result in place (Error::unflushed_code() says whether its flush failed
// too); or, with Error::Step::kFlushReplaced, when the merge is done
// (`first` removed) but may not survive a power cut. Do not merge again
// after either. `notice`, as for split_image(), is called for the result.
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
// which is rewritten in place or created (a symbolic link there is followed
// where no other user could have put it, and an existing file refused as
// above). The image is left unchanged; one shorter than its header is refused
// before `header_file` is touched. Exits with status 1 on a failure, after
// removing a header file that it created; a file that lacks some of its
// permissions is said in one line, and it returns.
void create_logo_header_file(const char* image_file, const char* header_file);

// Rewrites `file` without its first LOGO_HEADER_SIZE bytes, whatever it
// holds: a file shorter than that is emptied (the tool refuses such an image
// in create_logo_header_file(), before either step). Called alone, it leaves
// the header file that create_logo_header_file() wrote on a failure; the
// tool removes one that it created. The file keeps its full
// content until the rewritten one replaces it; a symbolic link there is read
// through and replaced by a regular file, the file it led to left whole.
// Exits with status 1 on a failure; except when only the flush after the
// rename failed: that is reported, and it returns (the file holds its new
// content; do not call it again).
void remove_header_info_from_file(const char* file);

// Joins `first_file` and `second_file` into one file stored under the second
// name, then deletes the first. Merging the header file and the body left by
// a split rebuilds the whole image. Prints "merge file0_name:<first>" and
// "merge file1_name:<second>" to standard output as it starts copying each,
// with no line end. Exits with status 1 on a failure, both files as they
// were; except when the result is in place and only the deletion of the
// first file, or a flush after the rename, failed (or both): that is
// reported, and merge returns.
void merge(const char* first_file, const char* second_file);

}  // namespace parse_logo_bin

namespace std {
template <>
struct is_error_code_enum<parse_logo_bin::Refusal> : true_type {};
}  // namespace std

#endif  // PARSE_LOGO_BIN_HPP
