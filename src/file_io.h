// Checked opening, reading and copying of the files the operations work
// on. Every failure throws Error, naming the file concerned.
#ifndef PARSE_LOGO_BIN_FILE_IO_H
#define PARSE_LOGO_BIN_FILE_IO_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "parse_logo_bin.hpp"
#include "platform/directory.h"
#include "platform/files.h"

namespace parse_logo_bin {

class TempFile;

// The size of the one buffer a copy goes through: large enough that the
// system calls cost little next to the bytes they move.
inline constexpr std::size_t COPY_BUFFER_SIZE = 256 * 1024;

// The directory that holds `file`, as written ("." for none).
std::filesystem::path directory_of(const std::filesystem::path& file);

// The temporary file of an operation, which no name on the way to one of
// its files may lead to (it would be removed as a leftover): LOGO_TEMP_FILE
// in `directory`, told by the directory's identity whatever road leads to
// it (a link, a bind mount). A name that leads there is refused as
// `file`'s (Refusal::temporary_file_name). None where not `known` (no
// directory: no temporary file either).
struct TemporaryFileName {
  std::filesystem::path file;
  platform::FileId directory;
  bool known = false;
};

// The name, with no symbolic link in it, that `path` leads to: `path`
// itself where it holds none, else an absolute name.
// A link anywhere on the way (at the end of `path`, or a directory in it, or
// in what a link leads to) is followed only where no other user could have
// put it under its name: it belongs to the user who runs the process or to
// root (else Refusal::untrusted_link), and is in a directory that no other
// user can change, by the rule in platform/links.h (else
// Refusal::link_in_shared_directory); so that whoever prepared a directory
// cannot lead a run to another file. `through_link`, if given, tells whether
// any link was followed. A failure throws Error with `step`. A link met,
// and the name at the end, that lead to `temporary` are refused.
std::filesystem::path follow_links(const std::filesystem::path& path,
                                   Error::Step step,
                                   const TemporaryFileName& temporary = {},
                                   bool* through_link = nullptr);

// A file opened by open_regular_file().
struct OpenedFile {
  platform::File file;
  platform::Directory directory;  // where it was opened, held
  std::filesystem::path name;     // where the links led
  bool through_link = false;      // whether a link was followed
  bool created = false;           // by this open
};

// Opens the regular file that `path` leads to (see follow_links(), which
// gets `temporary`) with `access`; with Access::kWrite, creates it where
// nothing is there, readable by its owner alone. A failure to open throws
// Error with `step`; so does a directory, as Refusal::not_a_regular_file.
// Anything else that is not a regular file (a FIFO, a device) is refused
// (Step::kCheck), never opened where that can be seen before. A file it
// created and then refuses is removed, or the Error says it could not be.
OpenedFile open_regular_file(const std::filesystem::path& path,
                             platform::File::Access access, Error::Step step,
                             const TemporaryFileName& temporary = {});

// The directory that holds `path` as it is named (a link at its end is not
// followed; links in its directories are, as follow_links() allows them),
// opened and held: the later calls of an operation on `path` are done in
// it. A failure throws Error with `step`.
platform::Directory open_directory_of(const std::filesystem::path& path,
                                      Error::Step step);

// Whether something stands at `name` that is neither a regular file nor a
// symbolic link (a directory, a FIFO, a device, a socket), as seen without
// opening it: opening a device may act on it (a tape rewinds).
bool is_special_file(const std::filesystem::path& name);

// Throws the refusal of `name`, named `reported` in the Error, if it is
// there and is neither a regular file nor a symbolic link: a directory with
// `step`, anything else with Step::kCheck.
void refuse_unless_regular(const std::filesystem::path& name,
                           const std::filesystem::path& reported,
                           Error::Step step);

// Reads up to `size` bytes; fewer only at the end of the file.
std::size_t read_input(platform::File& in, const std::filesystem::path& name,
                       void* buffer, std::size_t size);

// Appends everything from the current position of `in` to its end onto
// `out`.
void copy_rest(platform::File& in, const std::filesystem::path& name,
               TempFile& out);

}  // namespace parse_logo_bin

#endif  // PARSE_LOGO_BIN_FILE_IO_H
