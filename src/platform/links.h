// Symbolic links, and whom they may be trusted from.
#ifndef PARSE_LOGO_BIN_PLATFORM_LINKS_H
#define PARSE_LOGO_BIN_PLATFORM_LINKS_H

#include <cstdint>
#include <system_error>

#include "platform/files.h"

namespace parse_logo_bin::platform {

// The symbolic link at `path` itself, if there is one.
struct Link {
  bool is_link = false;
  std::int64_t owner = -1;  // -1 where the system has no owners
  Path target;              // as written in the link
  // Whether a user other than the one who runs the process and root could
  // have put it under its name, by the rule below may_follow_link_of().
  // Never where there are no owners.
  bool placed_by_others = false;
};
Link read_link(const Path& path, std::error_code& error);

// Whether a symbolic link of `owner` may be followed: it belongs to the user
// who runs the process or to root, as the kernel's protected_symlinks
// requires in shared directories. Always true where there are no owners.
bool may_follow_link_of(std::int64_t owner);

// The rule for who could have put an entry (a link, a file's name) in a
// directory: a user other than the one who runs the process and root could,
// unless the directory belongs to that user or to root and no one else may
// write it (neither its group's write bit, which also caps every user and
// group of its access list, nor the others'); or it is sticky (only an
// entry's owner may rename or remove it there) and the entry has no other
// name (a hard link made by another user would).

}  // namespace parse_logo_bin::platform

#endif  // PARSE_LOGO_BIN_PLATFORM_LINKS_H
