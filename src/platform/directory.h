// A directory held open, in which an operation names its files.
#ifndef PARSE_LOGO_BIN_PLATFORM_DIRECTORY_H
#define PARSE_LOGO_BIN_PLATFORM_DIRECTORY_H

#include <memory>
#include <system_error>

#include "platform/files.h"

namespace parse_logo_bin::platform {

class DirectoryHandle;
struct RemovalName;  // platform/pending_files.h

// A directory opened once, in which an operation does everything that
// follows its checks (creations, removals, renames, flushes) by names in
// it: a directory moved, or swapped for a symbolic link, after the open
// leads none of them elsewhere. Copies share it.
class Directory {
 public:
  // Opens `path` (empty: the working directory), walking its directories
  // one at a time without following a symbolic link (one there:
  // std::errc::too_many_symbolic_link_levels). One that cannot be read (a
  // drop box) is opened for its names alone (Linux: O_PATH). On Windows it
  // is held open unshared for deletion, so that it cannot be renamed or
  // removed while it is in use.
  static Directory open(const Path& path, std::error_code& error);

  // File::open() of `name`, a name in this directory.
  File open_file(const Path& name, File::Access access,
                 std::error_code& error) const;
  // What `name` itself is (a symbolic link there is not followed).
  FileId id_of(const Path& name, std::error_code& error) const;
  // Whether something stands at `name` that is neither a regular file nor
  // a symbolic link, seen without opening it.
  bool is_special(const Path& name) const;
  // Renames `from` onto `to`, replacing `to` in one go.
  void rename(const Path& from, const Path& to, std::error_code& error) const;
  // Removes the file (or symbolic link) `name`.
  void remove(const Path& name, std::error_code& error) const;
  // Whether a user other than the one who runs the process, root and
  // `trusted` could have put `file`, opened as `name` here, under that
  // name: by the rule in platform/links.h for this directory,
  // `trusted` counted as the user who runs the process, and a file of
  // another user's as put there by that user; or as a name of others (see
  // File::has_names_of_others()); also where `name` no longer leads to it.
  // Never where there are no owners.
  bool placed_by_others(const Path& name, const File& file,
                        std::int64_t trusted, std::error_code& error) const;
  // For a regular file `name` of the user who runs the process, which that
  // user may not open: with one name and no permission bits at all (mode
  // 0000, a leftover shut even to its owner), gives its owner read and
  // write permission, so that it can be opened (kOpenable); any other file
  // is left as it is.
  enum class Shut {
    kNotOwn,     // not such a file
    kOpenable,   // given its owner's bits
    kMoreNames,  // more than one name: no temporary file of a run
    kShut,       // bits of its own (a run under way may have given them)
  };
  Shut let_owner_open(const Path& name) const;

  // Returns once the entries of this directory (names created, renamed or
  // removed) are on the disk, then flushes `file` too, a file the caller
  // holds open: a file system that has shut down may answer for a
  // directory with success, never for a file. A directory that cannot be
  // read (a drop box) is flushed with its whole file system (Linux:
  // syncfs() through `file` where it is on that file system, else sync()).
  // Does nothing where directories cannot be flushed (Windows).
  void sync_with(const File& file, std::error_code& error) const;

 private:
  friend RemovalName removal_name_of(const Directory& directory,
                                     const Path& name);
  std::shared_ptr<const DirectoryHandle> handle_;
};

// Whether the two names are spelled the same to this system's file names:
// exactly, or where names ignore case (Windows), but for case.
bool same_name(const Path& a, const Path& b);

}  // namespace parse_logo_bin::platform

#endif  // PARSE_LOGO_BIN_PLATFORM_DIRECTORY_H
