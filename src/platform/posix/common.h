// What the POSIX files of the platform share: errors, descriptors kept off
// the standard ones, the walk without links, the directory's handle.
#ifndef PARSE_LOGO_BIN_PLATFORM_POSIX_COMMON_H
#define PARSE_LOGO_BIN_PLATFORM_POSIX_COMMON_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef PARSE_LOGO_BIN_HAVE_ACL
#include <acl/libacl.h>
#include <sys/acl.h>
#endif

#include <memory>
#include <system_error>

#include "platform/directory.h"
#include "platform/files.h"

namespace parse_logo_bin::platform {

// errno as an error code; EIO where a call failed without one.
std::error_code last_error();

// Moves `fd` off the standard descriptors, where a closed standard stream
// would let it land; returns the descriptor to use, or -1.
int off_standard_descriptors(int fd);

// Opens `path` without ever waiting: O_NONBLOCK, so that a FIFO or a
// device does not wait for a peer. A lease that another program (Samba,
// nfsd) holds makes such an open fail, and starts breaking the lease: the
// open is tried again, by name, until the lease is gone, which the kernel
// ensures within its lease-break time. Retried by name, never waited for
// in a blocking open: a FIFO renamed over the name meanwhile would hold
// the open for good, and the file opened must be the one under the name
// when the run goes on.
int open_descriptor(const Path& path, int flags, std::error_code& error,
                    mode_t mode = 0600, int directory = AT_FDCWD);

bool stat_of(std::intptr_t handle, struct stat* status, std::error_code& error);

class DirectoryHandle {
 public:
  DirectoryHandle(int fd, bool readable) : fd(fd), readable(readable) {}
  ~DirectoryHandle() { ::close(fd); }
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;

  const int fd;
  const bool readable;  // else opened for its names alone (O_PATH)
};

#ifdef O_PATH
// The directory `path`, opened for its names alone (O_PATH) by walking its
// directories one at a time without following a symbolic link (one there:
// ELOOP); -1 with errno set on a failure.
int walk_without_links(const Path& path);
// The directory that holds `path`, walked as above.
int open_directory_without_links(const Path& path);
#endif

// The descriptor of a Directory's handle: the working directory for none.
int descriptor_of(const std::shared_ptr<const DirectoryHandle>& handle);

// Whether a user other than the one who runs the process and root could
// have put `entry` in `directory` (the rule in platform/links.h).
bool placed_by_others(const struct stat& directory, const struct stat& entry);

#ifdef PARSE_LOGO_BIN_HAVE_ACL
class AccessList {
 public:
  explicit AccessList(acl_t acl) : acl_(acl) {}
  ~AccessList() { ::acl_free(acl_); }
  AccessList(const AccessList&) = delete;
  AccessList& operator=(const AccessList&) = delete;
  acl_t get() const { return acl_; }

 private:
  acl_t acl_;
};
#else
class AccessList {};
#endif

}  // namespace parse_logo_bin::platform

#endif  // PARSE_LOGO_BIN_PLATFORM_POSIX_COMMON_H
