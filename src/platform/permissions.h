// Who may write and read what: owners, bits and the umask.
#ifndef PARSE_LOGO_BIN_PLATFORM_PERMISSIONS_H
#define PARSE_LOGO_BIN_PLATFORM_PERMISSIONS_H

#include <cstdint>

#include "platform/files.h"

namespace parse_logo_bin::platform {

// Whether an existing file of `owner` may be written with the bytes of a
// file of `image_owner`: it belongs to the user who runs the process, or
// when root runs it, to the image's owner; as the kernel's
// protected_regular requires in shared sticky directories, but anywhere.
// Always true where there are no owners.
bool may_write_file_of(std::int64_t owner, std::int64_t image_owner);

// Whether users who may not read a file of permissions `than` may read one
// of `permissions`: its owner (neither `than`'s owner, root nor the user who
// runs the process, who read it already), its bits for others, or for its
// group (another group, or another access list, which that bit caps). Never
// where there are no owners.
bool reads_more(const Permissions& permissions, const Permissions& than);

// The process's umask: the permission bits it wants new files without.
// Read without changing it, so that no other thread creates a file under
// another one meanwhile; where it cannot be read so, 077.
std::uint32_t file_creation_mask();

// Whether a file with `target`'s permissions can be replaced by a rename:
// on Windows, not a read-only one.
bool can_replace(const Permissions& target);

}  // namespace parse_logo_bin::platform

#endif  // PARSE_LOGO_BIN_PLATFORM_PERMISSIONS_H
